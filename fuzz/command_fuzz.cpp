// Fuzz target for commands as the daemon reads them: the input is a byte
// stream from a client. It goes through a Parser in small reads (with a
// Resync now and then), through a MessageBuffer in other pieces, and, whole,
// through ParseCommandMessage. The readers must agree with the literal
// framing rule, every parsed command must be well formed and survive
// FormatCommand, and every failure must be one the daemon knows how to word.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

namespace zelk::fuzz {
namespace {

using protocol::Command;

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

void checkError(const Error& err) {
  const std::string& m = err.Message();
  if (m.starts_with("unknown_command:")) {
    Check(Is(err, protocol::ErrUnknownCommand), "unknown command without its identity", m);
    Check(protocol::UnknownCommandVerb(err) == m.substr(16), "unknown command verb not readable", m);
    Check(!contains(protocol::ValidVerbs(), m.substr(16)), "a valid verb reported unknown", m);
    return;
  }
  if (m == "json_instead_of_command") {
    Check(Is(err, protocol::ErrJSONInsteadOfCommand), "JSON refusal without its identity", m);
    return;
  }
  bool known = m == "empty command" || m == "data marker present but no data length" ||
               (m.starts_with("failed to parse data: ") && err.Cause() != nullptr);
  Check(known, "unexpected command error", m);
}

void checkCommand(const Command& c) {
  Check(contains(protocol::ValidVerbs(), c.Verb), "verb not valid", c.Verb);
  Check(c.SubVerb.empty() || contains(protocol::SubVerbs(), c.SubVerb), "sub-verb not valid", c.SubVerb);
  for (const auto& arg : c.Args) {
    auto fields = protocol::SplitFields(arg);
    Check(fields.size() == 1 && fields[0].size() == arg.size(), "argument empty or holding white space", arg);
  }
  if (c.SubVerb.empty() && !c.Args.empty()) {
    Check(!contains(protocol::SubVerbs(), ToUpper(c.Args[0])), "sub-verb word left among the arguments", c.Args[0]);
  }

  // Words cannot be quoted, so an argument "--" (kept only because tabs
  // surrounded it) and a last argument ending in ';' do not survive
  // formatting; everything else must come back unchanged.
  std::string wire = protocol::FormatCommand(c);
  bool dashes = std::find(c.Args.begin(), c.Args.end(), "--") != c.Args.end();
  if (dashes || wire.find(";;") != wire.size() - 2) return;
  auto again = protocol::ParseCommandMessage(std::string_view(wire).substr(0, wire.size() - 2));
  if (!again) Violated("formatted command does not parse: " + again.error().Message(), wire);
  Check(*again == c, "formatted command parses to another command", wire);
}

Result<Command> parseChecked(std::string_view message) {
  auto r = protocol::ParseCommandMessage(message);
  if (r) checkCommand(*r);
  else checkError(r.error());
  return r;
}

void fuzzOne(std::string_view data) {
  const Framed framed = FrameLiterally(data);
  std::vector<Result<Command>> expected;
  for (const auto& m : framed.messages) expected.push_back(parseChecked(m));
  CheckReaders(data, framed, expected, [](protocol::Parser& parser) { return parser.ParseCommand(); });
  // The pure parser takes any text, terminators included. Only its checks
  // matter here: there is no framed reading to compare the result with.
  (void)parseChecked(data);
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
