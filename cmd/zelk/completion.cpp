// The completion scripts: the command tree read from CLI11 (model), and one
// generator per shell, each with its script template. The file is long
// because the three templates are shell programs of 60 to 90 lines each;
// they stay beside the code that fills them, so that a marker and its
// filling are read together, and the three shells side by side show where
// they differ.
#include "cmd/zelk/completion.h"

#include <iostream>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/text.h"

namespace zelk::cli {
namespace {

// Turns a CLI11 command tree into a shell completion script. The tree is flattened into a list of
// nodes keyed by their path of words, and the generator for the requested shell renders that list
// into its template. At completion time the script replays the typed words, moving from node to
// node, and offers what belongs to the node it reaches. This help text has a second use: walk
// compares descriptions with it to recognise the completion command, so the command must be
// registered with this same constant.
constexpr std::string_view kCompletionHelp = "Generate the autocompletion script for the specified shell";
// Offered as the argument of the completion command; keep in step with the names CompletionScript
// accepts.
constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};

// The tree as the scripts see it: one node per command, named by its path
// of words from the root ("zelk daemon start").

struct Flag {
  // Spellings with their dashes, short ones first, as the user types them. The bash and zsh
  // scripts and the value keys use these; the fish rules use the bare forms below.
  std::vector<std::string> names;   // "-h", "--help"
  std::vector<std::string> shorts;  // "h"
  std::vector<std::string> longs;   // "help"
  std::string help;
  // Decides whether the scripts treat the word after the option as its value or as the next word
  // to follow through the tree.
  bool takesValue = false;
};

struct Word {
  std::string word;
  std::string help;
};

// A word that selects a subcommand; aliases and hidden commands lead to
// their node but are not offered.
struct Child {
  std::string word;
  // Path of the node reached. An alias carries the path built from the real name, so aliases share
  // one node and need none of their own.
  std::string target;
};

struct Node {
  std::string path;
  std::vector<Flag> flags;  // its own, then those it inherits
  std::vector<Child> children;
  std::vector<Word> offers;  // subcommands or argument values
  // Taken from CLI11's prefix-command setting: the first word that is not an option, and
  // everything after it, is completed as a command line of its own.
  bool wrapped = false;      // hands its words on to another command
};

// Trims before looking for the newline, so a description that starts with a blank line still
// yields text: "\n  Run it\nMore" gives "Run it". Without a newline, find returns npos and the
// whole text is kept.
std::string firstLine(std::string_view s) {
  s = TrimSpace(s);
  return std::string(TrimSpace(s.substr(0, s.find('\n'))));
}

// Options of `app` itself, including those of its nameless option groups;
// names already taken by a nearer command are left out.
void addOwnFlags(const CLI::App& app, std::vector<Flag>& out, std::set<std::string>& seen) {
  for (const CLI::Option* opt : app.get_options()) {
    if (!opt->nonpositional() || opt->get_group().empty()) continue;  // positional or hidden
    Flag flag;
    for (const std::string& s : opt->get_snames()) {
      // Each spelling is claimed separately. If a nearer command has "-v, --verbose" and its
      // parent "-v, --version", the parent's option is kept with "--version" alone.
      if (seen.insert("-" + s).second) {
        flag.names.push_back("-" + s);
        flag.shorts.push_back(s);
      }
    }
    for (const std::string& l : opt->get_lnames()) {
      if (seen.insert("--" + l).second) {
        flag.names.push_back("--" + l);
        flag.longs.push_back(l);
      }
    }
    // Every spelling belongs to a nearer command, so the option cannot be reached from here.
    if (flag.names.empty()) continue;
    flag.help = firstLine(opt->get_description());
    // A plain flag expects no items, so its maximum is 0; an option with an optional value counts
    // as taking one.
    flag.takesValue = opt->get_items_expected_max() > 0;
    out.push_back(std::move(flag));
  }
  // The empty filter selects all subcommands; the overload without arguments would return only
  // those parsed on the current command line.
  for (const CLI::App* group : app.get_subcommands({})) {
    if (group->get_name().empty()) addOwnFlags(*group, out, seen);
  }
}

// Nearest ancestor that is a real command, stepping over nameless option groups. A root without a
// name is still returned, because the loop stops at an app that has no parent. Returns null for
// the root itself.
const CLI::App* fallthroughParent(const CLI::App& app) {
  const CLI::App* parent = app.get_parent();
  while (parent != nullptr && parent->get_name().empty() && parent->get_parent() != nullptr) {
    parent = parent->get_parent();
  }
  return parent;
}

// With fallthrough, an option a command does not know is tried on its
// parent, and from there on the grandparent if the parent falls through too.
std::vector<Flag> flagsOf(const CLI::App& app) {
  std::vector<Flag> flags;
  std::set<std::string> seen;
  // The command's own options go first so that they claim their names in seen before any
  // ancestor's do.
  addOwnFlags(app, flags, seen);
  // The test is made on the app just collected, so the climb ends after the first one that does
  // not fall through. If start falls through to daemon but daemon does not, start gets daemon's
  // options and not the root's.
  for (const CLI::App* at = &app; at->get_fallthrough();) {
    at = fallthroughParent(*at);
    if (at == nullptr) break;
    addOwnFlags(*at, flags, seen);
  }
  return flags;
}

// Named, enabled subcommands; option groups are nameless and belong to
// their parent.
std::vector<const CLI::App*> namedSubcommands(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (!sub->get_name().empty() && !sub->get_disabled()) out.push_back(sub);
  }
  return out;
}

// Appends the node for app, then recurses, so a parent comes before its descendants in the list.
// siblings holds the visible subcommands of app's parent, which only a help command needs; it
// includes app's own entry if that is visible.
void walk(const CLI::App& app, const std::string& path, const std::vector<Word>& siblings, std::vector<Node>& nodes) {
  Node node;
  node.path = path;
  node.flags = flagsOf(app);
  std::vector<const CLI::App*> subs = namedSubcommands(app);
  std::vector<Word> childWords;
  for (const CLI::App* sub : subs) {
    std::string target = path + " " + sub->get_name();
    // Added before the visibility check below, so a hidden command still leads to its node when
    // typed in full.
    node.children.push_back({sub->get_name(), target});
    for (const std::string& alias : sub->get_aliases()) node.children.push_back({alias, target});
    // CLI11 hides a subcommand from help by giving it no group.
    if (!sub->get_group().empty()) childWords.push_back({sub->get_name(), firstLine(sub->get_description())});
  }
  node.wrapped = app.get_prefix_command();
  if (!subs.empty()) {
    // Copied rather than moved: childWords is passed on to the children as their siblings at the
    // end.
    node.offers = childWords;
  } else if (app.get_name() == "completion" && app.get_description() == kCompletionHelp) {
    for (std::string_view shell : kShells) node.offers.push_back({std::string(shell), ""});
  } else if (app.get_name() == "help") {
    // `help [command]` names one of its siblings.
    for (const Word& w : siblings) {
      // Leaves out help itself, which would otherwise be offered as its own argument.
      if (w.word != "help") node.offers.push_back(w);
    }
  }
  nodes.push_back(std::move(node));
  for (const CLI::App* sub : subs) walk(*sub, path + " " + sub->get_name(), childWords, nodes);
}

// The root's path is the app's name, the same text the generators put in for @ROOT@. The scripts
// start their walk from it, so the two must agree or no node would match.
std::vector<Node> model(const CLI::App& app) {
  std::vector<Node> nodes;
  walk(app, app.get_name(), {}, nodes);
  return nodes;
}

// --- quoting ---

// POSIX shells (bash, zsh): single quotes, with ' written as '\''.
std::string shQuote(std::string_view s) {
  // it's becomes 'it'\''s': close the quotes, add an escaped quote, open them again.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// fish: inside single quotes only \ and ' are escaped.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// A name usable in shell function names.
std::string identifier(std::string_view name) {
  // Works byte by byte and accepts ASCII letters, digits and the underscore: my-tool.sh becomes
  // my_tool_sh, and a multibyte character becomes one underscore per byte.
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// The search resumes after the inserted value, so a value containing the marker is not expanded
// again and cannot cause an endless loop. The marker must not be empty, since an empty one would
// be found at every position.
void replaceAll(std::string& text, std::string_view marker, std::string_view value) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

// The template with its function prefix and command name filled in; done
// before the parts taken from the tree go in, so their text is never
// mistaken for a marker.
std::string fillNames(std::string_view tmpl, std::string_view fn, std::string_view quoted, std::string_view name) {
  std::string script(tmpl);
  replaceAll(script, "@FN@", fn);
  replaceAll(script, "@ROOT@", quoted);
  replaceAll(script, "@NAME_Q@", quoted);
  replaceAll(script, "@NAME@", name);
  return script;
}

// Keys "PATH WORD" for each option of a node that consumes the next word.
std::vector<std::string> valueKeys(const std::vector<Node>& nodes) {
  // For an option "-p, --port" on "zelk serve" this gives "zelk serve -p" and "zelk serve --port".
  // Inherited options are in node.flags too, so they get a key under each node that inherits them,
  // and the scripts need no lookup on parents.
  std::vector<std::string> keys;
  for (const Node& node : nodes) {
    for (const Flag& flag : node.flags) {
      if (!flag.takesValue) continue;
      for (const std::string& name : flag.names) keys.push_back(node.path + " " + name);
    }
  }
  return keys;
}

std::vector<std::string> wrappedPaths(const std::vector<Node>& nodes) {
  std::vector<std::string> paths;
  for (const Node& node : nodes) {
    if (node.wrapped) paths.push_back(node.path);
  }
  return paths;
}

// A case pattern matching any of the words literally, or "" when there are none.
std::string casePattern(const std::vector<std::string>& words) {
  // Quoting makes spaces and glob characters literal, so the words "a b" and "c*" give 'a b'|'c*'.
  // Callers must handle the empty result, because a case arm without a pattern is a syntax error.
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(shQuote(w));
  return JoinStrings(quoted, "|");
}

std::vector<std::string> flagNames(const Node& node) {
  std::vector<std::string> names;
  for (const Flag& flag : node.flags) names.insert(names.end(), flag.names.begin(), flag.names.end());
  return names;
}

// The parts of the walk over the typed words that bash and zsh share.
struct PosixArms {
  // A single arm, or empty when no option takes a value; the case around it is then left with no
  // arms, which both shells accept.
  std::string values;    // option words that consume the next word
  std::string children;  // "PATH WORD" -> child node
};

// indent applies to the value arm only. The child arms have a fixed indent because both templates
// hold them at the same depth.
PosixArms posixArms(const std::vector<Node>& nodes, std::string_view indent) {
  PosixArms arms;
  if (std::string pattern = casePattern(valueKeys(nodes)); !pattern.empty()) {
    arms.values = fmt::format("{}{}) takes=1 ;;\n", indent, pattern);
  }
  for (const Node& node : nodes) {
    for (const Child& child : node.children) {
      // Entering a child resets args, so the words offered there are those for its first argument.
      // A word that matches no arm falls to the template's default, which counts it as an
      // argument.
      arms.children += fmt::format("            {}) node={}; args=0 ;;\n", shQuote(node.path + " " + child.word),
                                   shQuote(child.target));
    }
  }
  return arms;
}

// --- bash ---

constexpr std::string_view kBashTemplate = R"(# bash completion for @NAME@
# Load it with:  source <(@NAME@ completion bash)
# or save it as ~/.local/share/bash-completion/completions/@NAME@

@FN@() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local node=@ROOT@ w i takes=0 args=0 dashdash=0
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((takes)); then
            # bash splits "--option=value" into three words at the "="
            [[ $w == = ]] || takes=0
            continue
        fi
        if ((!dashdash)); then
            case $w in
                =) takes=1; continue ;;
                --) dashdash=1; continue ;;
                -*=*) continue ;;
                -*)
                    case "$node $w" in
@VALUE_ARMS@                    esac
                    continue ;;
            esac
        fi
@WRAPPED_WALK@        if ((dashdash)); then
            ((args++))
            continue
        fi
        case "$node $w" in
@CHILD_ARMS@            *) ((args++)) ;;
        esac
    done
    if ((takes)); then
        [[ $cur == = ]] && cur=
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    local opts= words= wrapped=0
    case $node in
@NODE_ARMS@    esac
    if [[ $cur == -* ]] && ((!dashdash)); then
        mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    elif ((wrapped)); then
        mapfile -t COMPREPLY < <(compgen -c -- "$cur")
    elif ((args == 0 && !dashdash)) && [[ -n $words ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    elif [[ -z $cur ]] && ((!dashdash)); then
        mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    fi
    return 0
}

complete -F @FN@ @NAME_Q@
)";

// Goes into the word loop ahead of the "--" check, so that in "run -- ls -l" the wrapped command
// is found at ls even though dashdash is already set. The offset helpers come from bash-completion
// under either of two names; without them, file names are offered. If the cursor is still on the
// wrapped command's first word, the loop ends before this applies and the wrapped branch after it
// offers command names.
constexpr std::string_view kBashWrappedWalk = R"(        case $node in
            @PATTERN@)
                # the rest of the line is the wrapped command's own
                if declare -F _comp_command_offset >/dev/null; then
                    _comp_command_offset "$i"
                elif declare -F _command_offset >/dev/null; then
                    _command_offset "$i"
                else
                    compopt -o filenames 2>/dev/null
                    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                fi
                return 0 ;;
        esac
)";

std::string bashScript(const std::vector<Node>& nodes, const std::string& name) {
  PosixArms arms = posixArms(nodes, "                        ");
  std::string wrappedWalk;
  // With no wrapping commands the marker is replaced by nothing, instead of by a case with an
  // empty pattern.
  if (std::string pattern = casePattern(wrappedPaths(nodes)); !pattern.empty()) {
    wrappedWalk = std::string(kBashWrappedWalk);
    replaceAll(wrappedWalk, "@PATTERN@", pattern);
  }
  std::string nodeArms;
  for (const Node& node : nodes) {
    std::vector<std::string> words;
    for (const Word& w : node.offers) words.push_back(w.word);
    // Produces arms such as 'zelk daemon') opts='-h --help'; words='start stop' ;; . compgen -W
    // splits both lists at spaces again, so a name must be a single word. Help texts are not used,
    // as compgen has no place for them.
    nodeArms += fmt::format("        {}) opts={}; words={}{} ;;\n", shQuote(node.path),
                            shQuote(JoinStrings(flagNames(node), " ")), shQuote(JoinStrings(words, " ")),
                            node.wrapped ? "; wrapped=1" : "");
  }
  std::string script = fillNames(kBashTemplate, "_" + identifier(name), shQuote(name), name);
  replaceAll(script, "@VALUE_ARMS@", arms.values);
  replaceAll(script, "@WRAPPED_WALK@", wrappedWalk);
  replaceAll(script, "@CHILD_ARMS@", arms.children);
  replaceAll(script, "@NODE_ARMS@", nodeArms);
  return script;
}

// --- zsh ---

constexpr std::string_view kZshTemplate = R"(#compdef @NAME@
# zsh completion for @NAME@
# Load it with:  source <(@NAME@ completion zsh)   (after compinit)
# or save it as _@NAME@ in a directory of $fpath.

@FN@() {
    # No `emulate -L zsh` here: the completion system has set the options
    # its helpers (_describe, _files) rely on, and they run under ours.
    local node=@ROOT@ w cur=${words[CURRENT]}
    integer i takes=0 args=0 dashdash=0 wrapped=0
    local -a opts subs
    for ((i = 2; i < CURRENT; i++)); do
        w=${words[i]}
        if ((takes)); then
            takes=0
            continue
        fi
        if ((!dashdash)); then
            case $w in
                --) dashdash=1; continue ;;
                -*=*) continue ;;
                -*)
                    case "$node $w" in
@VALUE_ARMS@                    esac
                    continue ;;
            esac
        fi
@WRAPPED_WALK@        if ((dashdash)); then
            ((args++))
            continue
        fi
        case "$node $w" in
@CHILD_ARMS@            *) ((args++)) ;;
        esac
    done
    if ((takes)); then
        _files
        return
    fi
    if ((!dashdash)) && [[ $cur == -*=* ]]; then
        case "$node ${cur%%=*}" in
@VALUE_ARMS_EQ@        esac
        return 1
    fi
    case $node in
@NODE_ARMS@    esac
    if [[ $cur == -* ]] && ((!dashdash)); then
        _describe -t options option opts
    elif ((wrapped)); then
        words=("${(@)words[CURRENT,-1]}")
        CURRENT=1
        _normal
    elif ((args == 0 && !dashdash && $#subs)); then
        _describe -t commands command subs
    elif [[ -z $cur ]] && ((!dashdash)); then
        _describe -t options option opts
    fi
}

if [[ $funcstack[1] == @FN@ ]]; then
    @FN@ "$@"
else
    compdef @FN@ @NAME_Q@
fi
)";

// Cuts words down to the wrapped command's line and moves CURRENT with it, so that _normal
// completes it as if typed alone. Arrays count from 1: with the command at i=3 and the cursor at
// CURRENT=5, two words are dropped and CURRENT becomes 3.
constexpr std::string_view kZshWrappedWalk = R"(        case $node in
            @PATTERN@)
                # the rest of the line is the wrapped command's own
                words=("${(@)words[i,-1]}")
                ((CURRENT -= i - 1))
                _normal
                return ;;
        esac
)";

// An entry of _describe: the word with its colons escaped, then its help.
std::string describeEntry(std::string_view word, std::string_view help) {
  std::string entry;
  for (char c : word) {
    // Backslashes are escaped as well, since _describe reads a backslash before a colon as part of
    // the word. Only the first unescaped colon separates, so the help text may contain colons as
    // they are: "a:b" with help "x: y" gives 'a\:b:x: y'.
    if (c == ':' || c == '\\') entry += '\\';
    entry += c;
  }
  if (!help.empty()) entry += ":" + std::string(help);
  return shQuote(entry);
}

std::string zshScript(const std::vector<Node>& nodes, const std::string& name) {
  PosixArms arms = posixArms(nodes, "                        ");
  std::string valueArmsEq;
  if (std::string pattern = casePattern(valueKeys(nodes)); !pattern.empty()) {
    // zsh keeps "--file=par" as one word, where bash splits it at the "=". compset moves the part
    // up to the "=" out of the way so that _files completes only "par".
    valueArmsEq = fmt::format("            {}) compset -P '*='; _files ;;\n", pattern);
  }
  std::string wrappedWalk;
  if (std::string pattern = casePattern(wrappedPaths(nodes)); !pattern.empty()) {
    wrappedWalk = std::string(kZshWrappedWalk);
    replaceAll(wrappedWalk, "@PATTERN@", pattern);
  }
  std::string nodeArms;
  for (const Node& node : nodes) {
    std::vector<std::string> opts;
    for (const Flag& flag : node.flags) {
      // Each spelling becomes an entry of its own with the same help, so "-h" and "--help" are
      // both listed.
      for (const std::string& n : flag.names) opts.push_back(describeEntry(n, flag.help));
    }
    std::vector<std::string> subs;
    for (const Word& w : node.offers) subs.push_back(describeEntry(w.word, w.help));
    // Both arrays are set even when empty; the template tests the size of subs before offering
    // commands.
    nodeArms +=
        fmt::format("        {})\n            opts=({})\n            subs=({}){} ;;\n", shQuote(node.path),
                    JoinStrings(opts, " "), JoinStrings(subs, " "), node.wrapped ? "\n            wrapped=1" : "");
  }
  std::string script = fillNames(kZshTemplate, "_" + identifier(name), shQuote(name), name);
  replaceAll(script, "@VALUE_ARMS_EQ@", valueArmsEq);
  replaceAll(script, "@VALUE_ARMS@", arms.values);
  replaceAll(script, "@WRAPPED_WALK@", wrappedWalk);
  replaceAll(script, "@CHILD_ARMS@", arms.children);
  replaceAll(script, "@NODE_ARMS@", nodeArms);
  return script;
}

// --- fish ---

constexpr std::string_view kFishTemplate = R"(# fish completion for @NAME@
# Load it with:  @NAME@ completion fish | source
# or save it as ~/.config/fish/completions/@NAME@.fish

function @FN@_state --description 'Where the words typed so far lead in the @NAME@ command tree'
    # Prints five lines: the command reached, the count of its arguments,
    # 1 when the next word is an option's value, the index of the word where
    # a wrapped command starts (0 when there is none), and 1 after "--".
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l value_keys @VALUE_KEYS@
    set -l wrapped_nodes @WRAPPED_NODES@
    set -l child_keys @CHILD_KEYS@
    set -l child_nodes @CHILD_NODES@
    set -l node @ROOT@
    set -l args 0
    set -l takes 0
    set -l dashdash 0
    set -l i 1
    for w in $tokens
        set i (math $i + 1)
        if test $takes = 1
            set takes 0
            continue
        end
        if test $dashdash = 0
            switch $w
                case --
                    set dashdash 1
                    continue
                case '-*=*'
                    continue
                case '-*'
                    if contains -- "$node $w" $value_keys
                        set takes 1
                    end
                    continue
            end
        end
        if contains -- $node $wrapped_nodes
            printf '%s\n' $node 0 0 $i $dashdash
            return
        end
        if test $dashdash = 1
            set args (math $args + 1)
            continue
        end
        set -l k (contains -i -- "$node $w" $child_keys)
        if test -n "$k"
            set node $child_nodes[$k]
            set args 0
        else
            set args (math $args + 1)
        end
    end
    printf '%s\n' $node $args $takes 0 $dashdash
end

function @FN@_on --argument-names node --description 'The words so far reach this @NAME@ command'
    set -l s (@FN@_state)
    test "$s[1]" = "$node" -a "$s[4]" = 0 -a "$s[5]" = 0
end

function @FN@_arg --argument-names node --description 'The next word is the first argument of this @NAME@ command'
    set -l s (@FN@_state)
    test "$s[1]" = "$node" -a "$s[2]" = 0 -a "$s[3]" = 0 -a "$s[4]" = 0 -a "$s[5]" = 0
end

function @FN@_wrapped --argument-names node --description 'The next word belongs to the command this @NAME@ command wraps'
    set -l s (@FN@_state)
    test "$s[1]" = "$node" -a "$s[3]" = 0; or return 1
    test "$s[4]" != 0; and return 0
    set -l cur (commandline -ct)
    not string match -q -- '-*' "$cur"
end

function @FN@_complete_wrapped --description 'Completes the line of the command @NAME@ wraps'
    set -l s (@FN@_state)
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l line
    if test "$s[4]" != 0
        set line (string escape -- $tokens[$s[4]..-1])
    end
    complete -C (string join ' ' -- $line "$cur")
end

complete -c @NAME_Q@ -e
complete -c @NAME_Q@ -f
)";

// Words for a fish set command, one list element each. An empty input leaves the set without
// values, which gives an empty list.
std::string fishList(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(fishQuote(w));
  return JoinStrings(quoted, " ");
}

std::string fishScript(const std::vector<Node>& nodes, const std::string& name) {
  std::string fn = "__" + identifier(name);
  std::string cmd = fishQuote(name);
  // Parallel lists: the script finds a key's index with contains -i and takes the node at that
  // index, so both must grow together and in the same order.
  std::vector<std::string> childKeys, childNodes;
  for (const Node& node : nodes) {
    for (const Child& child : node.children) {
      childKeys.push_back(node.path + " " + child.word);
      childNodes.push_back(child.target);
    }
  }
  std::string lines;
  for (const Node& node : nodes) {
    // Quoted twice: the path is one argument of the condition function, and the whole call is one
    // argument of -n, which fish evaluates later. For "zelk serve" the inner text is __zelk_on
    // 'zelk serve'.
    std::string on = fishQuote(fn + "_on " + fishQuote(node.path));
    for (const Flag& flag : node.flags) {
      std::string line = fmt::format("complete -c {} -n {}", cmd, on);
      // All spellings of an option go on one complete line, so fish treats them as the same
      // option.
      for (const std::string& s : flag.shorts) line += " -s " + fishQuote(s);
      for (const std::string& l : flag.longs) line += " -l " + fishQuote(l);
      if (!flag.help.empty()) line += " -d " + fishQuote(flag.help);
      // -r makes the option require a parameter, and -F allows file names for it despite the
      // template's general complete -f, which turns them off.
      if (flag.takesValue) line += " -r -F";
      lines += line + "\n";
    }
    // Stricter than the _on condition: it also needs no argument so far and no option waiting for
    // its value, so subcommands and argument values are offered for the first argument only.
    std::string arg = fishQuote(fn + "_arg " + fishQuote(node.path));
    for (const Word& w : node.offers) {
      lines += fmt::format("complete -c {} -n {} -a {}", cmd, arg, fishQuote(w.word));
      if (!w.help.empty()) lines += " -d " + fishQuote(w.help);
      lines += "\n";
    }
    if (node.wrapped) {
      // The command substitution stands inside single quotes, so it runs at each completion and
      // not when the script is loaded. fn can be put there unquoted because identifier leaves only
      // letters, digits and underscores.
      lines += fmt::format("complete -c {} -n {} -a '({}_complete_wrapped)'\n", cmd,
                           fishQuote(fn + "_wrapped " + fishQuote(node.path)), fn);
    }
  }
  std::string script = fillNames(kFishTemplate, fn, cmd, name);
  replaceAll(script, "@VALUE_KEYS@", fishList(valueKeys(nodes)));
  replaceAll(script, "@WRAPPED_NODES@", fishList(wrappedPaths(nodes)));
  replaceAll(script, "@CHILD_KEYS@", fishList(childKeys));
  replaceAll(script, "@CHILD_NODES@", fishList(childNodes));
  // The rules must follow the template, whose complete -e erases those already registered for the
  // command and would remove these too. Adding them after the replacements also keeps marker-like
  // text in a help string unchanged.
  return script + lines;
}

}  // namespace

// The shell name must match exactly, case included; anything else is returned as an error. The
// app's name becomes both the command the script registers for and the base of its function names,
// so it has to be the name users type.
Result<std::string> CompletionScript(const CLI::App& app, std::string_view shell) {
  std::vector<Node> nodes = model(app);
  if (shell == "bash") return bashScript(nodes, app.get_name());
  if (shell == "zsh") return zshScript(nodes, app.get_name());
  if (shell == "fish") return fishScript(nodes, app.get_name());
  return Fail("unsupported shell: {}", shell);
}

void AddCompletionCommand(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("completion", std::string(kCompletionHelp));
  // The app's name is read here, at registration, so it must be set before this call.
  cmd->footer(fmt::format(
      "To load completions:\n  bash:  source <({0} completion bash)\n  zsh:   source <({0} completion zsh)\n"
      "  fish:  {0} completion fish | source",
      app.get_name()));
  // CLI11 keeps a reference to the string and writes to it during parsing, after this function has
  // returned. The callback's copy of the pointer keeps it alive until then.
  auto shell = std::make_shared<std::string>();
  cmd->add_option("shell", *shell, "bash, zsh or fish")->required();
  // The tree is read when the command runs, so commands added after this call are in the script
  // too. app is captured by reference and must still exist at that point.
  cmd->callback([&app, shell] {
    Result<std::string> script = CompletionScript(app, *shell);
    // Throwing is how a CLI11 callback reports a bad command line: the
    // caller's parse() catch prints it and exits with its status.
    if (!script) throw CLI::ValidationError(script.error().Message(), 1);
    std::cout << *script << std::flush;
  });
}

}  // namespace zelk::cli
