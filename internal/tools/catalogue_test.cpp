/*
 * Pins down the exact JSON, schemas and error texts that the tool records and helpers produce.
 * Most tests are tables: a row holds a name, a value already encoded or an error to format, and
 * the expected result, and a loop compares them under a trace with the row's name. Encoded records
 * and the larger schemas are compared as text, so key order counts as much as content. Other tests
 * run encoded records and hand-written JSON through the validator, which checks that the encoder
 * and the published schemas agree. No daemon is started; refusals are built directly.
 */
#include "internal/tools/catalogue.h"

#include <gtest/gtest.h>

#include "internal/daemon/client.h"
#include "internal/mcp/schema.h"

namespace zelk::tools {
namespace {

// Sets the type alone and leaves timestamp and data at their defaults, so the expected JSON shows
// what an unfilled entry looks like.
LogEntryOutput entry(std::string type) {
  LogEntryOutput e;
  e.Type = std::move(type);
  return e;
}

// Fills just the two identifying strings. Counts, flags and times keep their defaults, which is
// what the row on always-written keys relies on.
PageSessionOutput session(std::string id, std::string url) {
  PageSessionOutput s;
  s.ID = std::move(id);
  s.URL = std::move(url);
  return s;
}

// Records encode in field order and leave out empty optional keys only.
TEST(Catalogue, OutputKeyOrderAndOmission) {
  // The expected value is a string, not parsed JSON, so that the order of keys is compared as
  // plain text and a mismatch prints in a readable form.
  struct Case {
    const char* name;
    OJson got;
    std::string want;
  };
  // The one process has an empty project path, so the row shows omission at both levels:
  // project_path is missing inside the entry, and the unset keys of the outer record are missing
  // around it.
  ProcOutput list;
  list.Count = 1;
  list.Processes = {ProcEntry{"dev", "npm run dev", "running", "dev: running", "1.0s", ""}};
  list.Directory = "/p";
  ProxyOutput status;
  status.ID = "web";
  // Already the default; written out because the expected JSON must lack the running key.
  status.Running = false;
  // Three different numbers expose a swap of positional members, and the final 0 shows that
  // dropped is written even when it is zero, unlike the zero counts of the outer record.
  status.LogStats = LogStatsOutput{1, 2, 3, 0};
  DaemonOutput stopped;
  stopped.SocketPath = "/s";
  stopped.Success = true;
  stopped.Message = "Daemon is not running";
  // The two run rows work as a pair: exit code 0 disappears along with the empty strings after it,
  // while 2 is written as "exit_code":2. In the detect row the same kind of empty values stay for
  // name and scripts but go for package_manager and metadata, as the field table decides and not
  // the type.
  const Case cases[] = {
      {"run exit 0 drops exit_code", ToJson(RunOutput{"p", 7, "ls", 0, "", "", "", ""}),
       R"({"process_id":"p","pid":7,"command":"ls"})"},
      {"run full", ToJson(RunOutput{"p", 7, "ls", 2, "failed", "3ms", "o", "e"}),
       R"({"process_id":"p","pid":7,"command":"ls","exit_code":2,"state":"failed","runtime":"3ms","stdout":"o","stderr":"e"})"},
      {"detect keeps empty name and scripts", ToJson(DetectOutput{"unknown", "", {}, "", {}}),
       R"({"type":"unknown","name":"","scripts":[]})"},
      {"proc list entry without project_path", ToJson(list),
       R"({"count":1,"processes":[{"id":"dev","command":"npm run dev","state":"running","summary":"dev: running","runtime":"1.0s"}],"directory":"/p"})"},
      {"proxy status nested stats", ToJson(status),
       R"({"id":"web","log_stats":{"total_entries":1,"available_entries":2,"max_size":3,"dropped":0}})"},
      {"daemon stopped has no running", ToJson(stopped),
       R"({"socket_path":"/s","success":true,"message":"Daemon is not running"})"},
      {"log entry zero time", ToJson(entry("http")),
       R"({"type":"http","timestamp":"0001-01-01T00:00:00Z","data":{}})"},
      {"session counts always written", ToJson(session("page-1", "/")),
       R"({"id":"page-1","url":"/","start_time":"0001-01-01T00:00:00Z","last_activity":"0001-01-01T00:00:00Z","active":false,"resource_count":0,"error_count":0,"has_performance":false,"interaction_count":0,"mutation_count":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dump() without arguments writes compact JSON with no spaces or line breaks, so the expected
    // strings must have none either.
    EXPECT_EQ(c.got.dump(), c.want);
  }
}

// Each schema lists exactly the keys a caller or the assistant can count on.
TEST(Catalogue, SchemaRequiredKeys) {
  struct Case {
    const char* name;
    OJson schema;
    // Compared as an array, so the names must be in field table order, not just be the same set.
    OJson required;  // null: no "required" list
  };
  // The braced names become JSON arrays, even a single one such as {"action"}, because no element
  // is itself a key and value pair. Marking a field kOmitEmpty, or removing the mark, changes the
  // matching row.
  const Case cases[] = {
      {"DetectInput", JsonSchema<DetectInput>(), nullptr},
      {"RunInput", JsonSchema<RunInput>(), nullptr},
      {"ProcInput", JsonSchema<ProcInput>(), {"action"}},
      {"ProxyInput", JsonSchema<ProxyInput>(), {"action"}},
      {"ProxyLogInput", JsonSchema<ProxyLogInput>(), {"proxy_id"}},
      {"CurrentPageInput", JsonSchema<CurrentPageInput>(), {"proxy_id"}},
      {"DaemonInput", JsonSchema<DaemonInput>(), {"action"}},
      {"DetectOutput", JsonSchema<DetectOutput>(), {"type", "name", "scripts"}},
      {"RunOutput", JsonSchema<RunOutput>(), {"process_id", "pid", "command"}},
      {"ProcOutput", JsonSchema<ProcOutput>(), nullptr},
      {"ProxyOutput", JsonSchema<ProxyOutput>(), nullptr},
      {"DaemonOutput", JsonSchema<DaemonOutput>(), nullptr},
      {"ProcEntry", JsonSchema<ProcEntry>(), {"id", "command", "state", "summary", "runtime"}},
      {"ProxyEntry", JsonSchema<ProxyEntry>(),
       {"id", "target_url", "listen_addr", "running", "uptime", "total_requests"}},
      {"PageSessionOutput", JsonSchema<PageSessionOutput>(),
       {"id", "url", "start_time", "last_activity", "active", "resource_count", "error_count", "has_performance",
        "interaction_count", "mutation_count"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is const, and operator[] on a const object is undefined for a key that is not there.
    // value() returns its fallback instead, here null, which matches the nullptr rows. The next
    // check can use operator[] because additionalProperties is expected in each schema.
    EXPECT_EQ(c.schema.value("required", OJson()), c.required);
    EXPECT_EQ(c.schema["additionalProperties"], false);
  }
  // One property is checked whole, to show that it has a type and a description and nothing else.
  // The raw string needs the j delimiter because the description ends in a parenthesis followed by
  // a quote, which would close a plain R"( literal early.
  EXPECT_EQ(JsonSchema<ProcInput>()["properties"]["grep_v"].dump(),
            R"j({"type":"boolean","description":"Invert grep (exclude matching lines)"})j");
}

// The published schemas of the outputs that nest records, whole: the
// nested records nullable where they may be absent, the free-form objects
// any object.
TEST(Catalogue, NestedOutputSchemasExact) {
  struct Case {
    const char* name;
    OJson schema;
    std::string want;
  };
  // Neighbouring literals are joined by the compiler, so each expected schema is one long line and
  // the breaks between pieces mean nothing. In the currentpage row the same record appears twice:
  // as the item of sessions with type "object", and as session with type ["object","null"],
  // because only the latter is a std::optional.
  const Case cases[] = {
      {"proxy", JsonSchema<ProxyOutput>(),
       R"({"type":"object","properties":{"id":{"type":"string"},"target_url":{"type":"string"},)"
       R"("listen_addr":{"type":"string"},"running":{"type":"boolean"},"uptime":{"type":"string"},)"
       R"("total_requests":{"type":"integer"},"log_stats":{"type":["object","null"],)"
       R"("properties":{"total_entries":{"type":"integer"},"available_entries":{"type":"integer"},)"
       R"("max_size":{"type":"integer"},"dropped":{"type":"integer"}},"required":["total_entries",)"
       R"("available_entries","max_size","dropped"],"additionalProperties":false},"count":{"type":"integer"},)"
       R"("proxies":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string"},)"
       R"("target_url":{"type":"string"},"listen_addr":{"type":"string"},"path":{"type":"string"},)"
       R"("running":{"type":"boolean"},"uptime":{"type":"string"},"total_requests":{"type":"integer"}},)"
       R"("required":["id","target_url","listen_addr","running","uptime","total_requests"],)"
       R"("additionalProperties":false}},"directory":{"type":"string"},"global":{"type":"boolean"},)"
       R"("success":{"type":"boolean"},"message":{"type":"string"},"execution_id":{"type":"string"}},)"
       R"("additionalProperties":false})"},
      {"proxylog", JsonSchema<ProxyLogOutput>(),
       R"({"type":"object","properties":{"entries":{"type":"array","items":{"type":"object",)"
       R"("properties":{"type":{"type":"string"},"timestamp":{"type":"string"},"data":{"type":"object"}},)"
       R"("required":["type","timestamp","data"],"additionalProperties":false}},"count":{"type":"integer"},)"
       R"("stats":{"type":["object","null"],"properties":{"total_entries":{"type":"integer"},)"
       R"("available_entries":{"type":"integer"},"max_size":{"type":"integer"},"dropped":{"type":"integer"}},)"
       R"("required":["total_entries","available_entries","max_size","dropped"],"additionalProperties":false},)"
       R"("success":{"type":"boolean"},"message":{"type":"string"}},"additionalProperties":false})"},
      {"currentpage", JsonSchema<CurrentPageOutput>(),
       R"({"type":"object","properties":{"sessions":{"type":"array","items":{"type":"object",)"
       R"("properties":{"id":{"type":"string"},"url":{"type":"string"},"page_title":{"type":"string"},)"
       R"("start_time":{"type":"string"},"last_activity":{"type":"string"},"active":{"type":"boolean"},)"
       R"("resource_count":{"type":"integer"},"error_count":{"type":"integer"},)"
       R"("has_performance":{"type":"boolean"},"load_time_ms":{"type":"integer"},"resources":{"type":"array",)"
       R"("items":{"type":"string"}},"errors":{"type":"array","items":{"type":"object"}},)"
       R"("interaction_count":{"type":"integer"},"interactions":{"type":"array","items":{"type":"object"}},)"
       R"("mutation_count":{"type":"integer"},"mutations":{"type":"array","items":{"type":"object"}}},)"
       R"("required":["id","url","start_time","last_activity","active","resource_count","error_count",)"
       R"("has_performance","interaction_count","mutation_count"],"additionalProperties":false}},)"
       R"("count":{"type":"integer"},"session":{"type":["object","null"],"properties":{"id":{"type":"string"},)"
       R"("url":{"type":"string"},"page_title":{"type":"string"},"start_time":{"type":"string"},)"
       R"("last_activity":{"type":"string"},"active":{"type":"boolean"},"resource_count":{"type":"integer"},)"
       R"("error_count":{"type":"integer"},"has_performance":{"type":"boolean"},)"
       R"("load_time_ms":{"type":"integer"},"resources":{"type":"array","items":{"type":"string"}},)"
       R"("errors":{"type":"array","items":{"type":"object"}},"interaction_count":{"type":"integer"},)"
       R"("interactions":{"type":"array","items":{"type":"object"}},"mutation_count":{"type":"integer"},)"
       R"("mutations":{"type":"array","items":{"type":"object"}}},"required":["id","url","start_time",)"
       R"("last_activity","active","resource_count","error_count","has_performance","interaction_count",)"
       R"("mutation_count"],"additionalProperties":false},"success":{"type":"boolean"},)"
       R"("message":{"type":"string"}},"additionalProperties":false})"},
      {"daemon", JsonSchema<DaemonOutput>(),
       R"({"type":"object","properties":{"running":{"type":"boolean"},"socket_path":{"type":"string"},)"
       R"("version":{"type":"string"},"uptime":{"type":"string"},"client_count":{"type":"integer"},)"
       R"("process_info":{"type":["object","null"],"properties":{"active":{"type":"integer"},)"
       R"("total_started":{"type":"integer"},"total_failed":{"type":"integer"}},"required":["active",)"
       R"("total_started","total_failed"],"additionalProperties":false},"proxy_info":{"type":["object",)"
       R"("null"],"properties":{"active":{"type":"integer"},"total_started":{"type":"integer"}},)"
       R"("required":["active","total_started"],"additionalProperties":false},"success":{"type":"boolean"},)"
       R"("message":{"type":"string"}},"additionalProperties":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text comparison also fixes the order inside the schema itself: type, properties,
    // required, then additionalProperties.
    EXPECT_EQ(c.schema.dump(), c.want);
  }
}

// Nested records held by reference validate as the record or null; lists of
// them and the free-form objects keep their item schemas.
TEST(Catalogue, NestedSchemasValidate) {
  auto proxy = JsonSchema<ProxyOutput>();
  // An explicit null is accepted although the encoder leaves an absent record out instead, so both
  // ways of saying "no stats" are valid.
  EXPECT_TRUE(mcp::ValidateJson(proxy, OJson::parse(R"({"log_stats":null})")));
  ProxyOutput withStats;
  withStats.LogStats = LogStatsOutput{};
  EXPECT_TRUE(mcp::ValidateJson(proxy, ToJson(withStats)));
  // Nullable does not mean partial: once the object is there, all four counts are required, and
  // three are missing here.
  EXPECT_FALSE(mcp::ValidateJson(proxy, OJson::parse(R"({"log_stats":{"total_entries":1}})")));
  auto pages = JsonSchema<CurrentPageOutput>();
  CurrentPageOutput out;
  out.Sessions = {session("page-1", "/")};
  // The inner braces form a key and value pair, so this is the object {"message":"x"} in a list of
  // one.
  out.Sessions[0].Errors = {OJson{{"message", "x"}}};
  // Copied after Errors has been set, so the free-form object is validated in both places, as a
  // list item and in the nullable session. Copying earlier would leave the single session without
  // it.
  out.Session = out.Sessions[0];
  EXPECT_TRUE(mcp::ValidateJson(pages, ToJson(out)));
  // Rows of a list are held to the full record as well: with just an id, nine required keys are
  // missing.
  EXPECT_FALSE(mcp::ValidateJson(pages, OJson::parse(R"({"sessions":[{"id":"x"}]})")));
  auto daemon = JsonSchema<DaemonOutput>();
  DaemonOutput info;
  info.Running = true;
  // The local variable named daemon does not get in the way. In front of :: the compiler looks for
  // namespaces and types only, so daemon::ProcessInfo still finds the namespace.
  info.ProcessInfo = daemon::ProcessInfo{};
  info.ProxyInfo = daemon::ProxyInfo{};
  EXPECT_TRUE(mcp::ValidateJson(daemon, ToJson(info)));
  ProxyLogOutput logs;
  logs.Entries = {entry("http")};
  logs.Count = 1;
  EXPECT_TRUE(mcp::ValidateJson(JsonSchema<ProxyLogOutput>(), ToJson(logs)));
  // An empty name passes because a required key must be present but may be empty.
  EXPECT_TRUE(mcp::ValidateJson(JsonSchema<DetectOutput>(),
                                ToJson(DetectOutput{"node", "", {"dev"}, "npm", {{"k", "v"}}})));
}

// Input validation refuses unknown keys and wrong types before a handler.
TEST(Catalogue, InputSchemaRefusals) {
  // The four inputs below differ from one another in a single respect: a valid call, a number sent
  // as text, an unknown key, and no action. The "5" row shows that text is not converted to a
  // number.
  auto proc = JsonSchema<ProcInput>();
  EXPECT_TRUE(mcp::ValidateJson(proc, nlohmann::json::parse(R"({"action":"list","tail":5})")));
  EXPECT_FALSE(mcp::ValidateJson(proc, nlohmann::json::parse(R"({"action":"list","tail":"5"})")));
  EXPECT_FALSE(mcp::ValidateJson(proc, nlohmann::json::parse(R"({"action":"list","bogus":1})")));
  EXPECT_FALSE(mcp::ValidateJson(proc, nlohmann::json::parse(R"({})")));
  // The run tool has no required keys, so an empty object gets past validation, and a call that
  // names nothing to run has to be refused later.
  EXPECT_TRUE(mcp::ValidateJson(JsonSchema<RunInput>(), nlohmann::json::object()));
}

// The descriptions the assistant reads, spot-checked where layout matters.
TEST(Catalogue, Descriptions) {
  // The size is in bytes and catches any edit that changes the length, so it has to be updated
  // together with the text.
  EXPECT_EQ(kProxyDescription.size(), 2515u);
  auto at = kProxyDescription.find("help: true}");
  // Stops the test here when the text is missing. Otherwise the searches below would start from
  // npos and report a misleading column.
  ASSERT_NE(at, std::string::npos);
  // If the text stood on the first line, rfind would return npos, and adding 1 wraps that to 0,
  // the correct start of the line.
  auto lineStart = kProxyDescription.rfind('\n', at) + 1;
  // Measures how far the comment sign is from the start of its line, to keep it aligned: an offset
  // of 56 counted from zero is column 57 counted from one. If the sign were missing, the
  // subtraction would give a huge number and the check would fail.
  EXPECT_EQ(kProxyDescription.find('#', at) - lineStart, 56u);  // column 57
  EXPECT_TRUE(kDaemonDescription.starts_with("Manage the korvane daemon service.\n\nThe daemon"));
  // Matching the end also catches a stray newline or space after the last sentence.
  EXPECT_TRUE(kDaemonDescription.ends_with("manual start is rarely required."));
  EXPECT_TRUE(kCurrentPageDescription.ends_with("active pages and their resources."));
  EXPECT_TRUE(kProxyLogDescription.ends_with("its own separate log storage."));
}

// Daemon refusals become the texts the assistant reads; the structured form
// is taken from the refusal's record, never from an error's text.
TEST(Catalogue, FormatDaemonError) {
  // Builds the error from a code and a raw message, so a row can give a JSON body, broken JSON or
  // plain words. The code is given twice in the structured rows, once for the refusal and once
  // inside the body.
  auto refusal = [](std::string code, std::string message) {
    return daemon::NewDaemonError(std::move(code), std::move(message));
  };
  struct Case {
    const char* name;
    std::string tool;
    Error err;
    std::string want;
  };
  // The first four rows must end in the plain "<tool> failed:" form: no JSON, no refusal at all,
  // JSON in an ordinary error's text, and a refusal whose body does not parse. The wrapped row
  // shows that the record is found through the wrapping and that the "retry: " prefix is then
  // dropped. For missing_param, valid_actions lists the values of the parameter, hence "Valid
  // values for id: a, b". For invalid_action, START keeps its case in the list but becomes "start"
  // in the example call.
  const Case cases[] = {
      {"plain refusal", "run", refusal("internal", "boom"), "run failed: daemon error: [internal] boom"},
      {"transport", "proc", Wrap("failed to read response: %w", Error(ErrEOF)),
       "proc failed: failed to read response: EOF"},
      {"text that only looks structured", "proc",
       Error(R"(failed to read response: [x] {"code":"not_found","message":"y"})"),
       R"(proc failed: failed to read response: [x] {"code":"not_found","message":"y"})"},
      {"broken JSON falls back", "proc", refusal("invalid_action", "{not json"),
       "proc failed: daemon error: [invalid_action] {not json"},
      {"not found", "proc", refusal("not_found", R"({"code":"not_found","message":"process x"})"),
       "proc: not found - process x"},
      {"wrapped refusal", "proc",
       Wrap("retry: %w", refusal("not_found", R"({"code":"not_found","message":"process x"})")),
       "proc: not found - process x"},
      {"missing param", "proxy",
       refusal("missing_param",
               R"({"code":"missing_param","message":"m","param":"id","valid_actions":["a","b"],"valid_params":["x"]})"),
       "proxy: id is required\n\nValid values for id: a, b\n\nValid values: x"},
      {"invalid action", "proxy",
       refusal("invalid_action",
               R"({"code":"invalid_action","message":"m","action":"foo","valid_actions":["START","STOP"]})"),
       "proxy: unknown action \"foo\"\n\nValid actions: START, STOP\n\nExamples:\n  proxy {action: \"start\", ...}\n  "
       "proxy {action: \"stop\", ...}\n"},
      {"invalid command", "proc",
       refusal("invalid_command", R"({"code":"invalid_command","message":"m","command":"X","valid_actions":["PING"]})"),
       "unknown command \"X\"\n\nValid commands: PING"},
      {"other code", "proc", refusal("timeout", R"({"code":"timeout","message":"too slow"})"), "proc: too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatDaemonError(c.err, c.tool).Message(), c.want);
  }
}

}  // namespace
}  // namespace zelk::tools
