/*
 * Turns the command line, and the scripted "T:ACTION" texts in it, into a ClientOptions value.
 * parse_client_options walks the arguments once and hands --at and --die-at to parse_action; both
 * build init-data edits through make_edit. Errors travel as returned strings, where an empty
 * string means success. Both parsers fill a local value and copy it out as the last step, so
 * refused input leaves the caller's options or action as it was. Files named by a block edit or a
 * fixture action are read while parsing, and the result holds their text.
 */
#include "client_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Accepts the text only when strtod consumes all of it: "2.5" passes, "2.5s" stops at the 's' and
// fails. The empty check is needed because strtod on "" also leaves end at the terminator. *value
// is written only on success.
bool parse_number(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text.c_str(), &end);
    // isfinite turns away "inf" and "nan", which strtod reads as numbers; a NaN would slip past
    // range checks such as at < 0.
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// Base 10 is fixed, so "010" is ten, and "0x10" stops at the 'x' and is refused. Callers do their
// own range checks before narrowing the long long.
bool parse_integer(const std::string& text, long long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) return false;
    *value = v;
    return true;
}

// "NAME=VALUE" into its two parts; the name must not be empty.
bool split_assignment(const std::string& text, std::string* name, std::string* value) {
    // Only the first '=' splits: "A=b=c" gives A and "b=c", and "A=" gives an empty value.
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *name = text.substr(0, eq);
    *value = text.substr(eq + 1);
    return true;
}

// apply_init_edit puts the name between angle brackets as it stands, so characters that could end
// the tag name, such as '>' or a space, are refused.
bool valid_element_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Builds an init-data edit from "set" (NAME=VALUE), "block" (NAME=FILE) or
// "remove" (NAME).
std::string make_edit(const std::string& kind, const std::string& arg, InitDataEdit* edit) {
    // On an error the edit may be partly filled, for instance with its name and kind when a block
    // file can't be read, so callers must drop it.
    if (kind == "remove") {
        if (!valid_element_name(arg)) return "bad element name '" + arg + "'";
        edit->kind = InitDataEdit::remove;
        edit->name = arg;
        return "";
    }
    std::string name, value;
    if (!split_assignment(arg, &name, &value)) return "expected NAME=VALUE, got '" + arg + "'";
    if (!valid_element_name(name)) return "bad element name '" + name + "'";
    edit->name = name;
    if (kind == "set") {
        edit->kind = InitDataEdit::set_value;
        edit->text = value;
        return "";
    }
    edit->kind = InitDataEdit::set_block;
    if (!read_whole_file(value, &edit->text)) return "can't read block file '" + value + "'";
    return "";
}

std::string normalise_verb(std::string verb) {
    std::replace(verb.begin(), verb.end(), '-', '_');
    return verb;
}

}  // namespace

// Matches the short name and the name with "_box" added, so "report" and "report_box" both give 5.
// Hyphens are not converted here: "trickle-out" gives -1.
int task_box_number(const std::string& name) {
    static const struct {
        const char* name;
        int number;
    } boxes[] = {{"display", 3}, {"report", 5}, {"trickle_out", 6}};
    for (const auto& b : boxes) {
        if (name == b.name || name == std::string(b.name) + "_box") return b.number;
    }
    return -1;
}

// An empty file counts as read: inserting an empty rdbuf sets failbit on the buffer stream, while
// the last check looks at badbit on the input. *content is assigned only after that check, so a
// failure leaves it alone.
bool read_whole_file(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    *content = buffer.str();
    return true;
}

// Splits at the first two colons only. "12.5:set:slot=a:b" gives the time 12.5, the verb "set" and
// the argument "slot=a:b", so an argument may hold further colons.
std::string parse_action(const std::string& action_text, ScheduledAction* action) {
    size_t colon = action_text.find(':');
    if (colon == std::string::npos) return "expected T:ACTION, got '" + action_text + "'";
    double at = 0;
    if (!parse_number(action_text.substr(0, colon), &at) || at < 0)
        return "bad time in '" + action_text + "'";
    std::string rest = action_text.substr(colon + 1);
    size_t arg_colon = rest.find(':');
    std::string verb = normalise_verb(rest.substr(0, arg_colon));
    // Kept apart from an empty arg because "wss:" (drop the item) is valid while "wss" alone is an
    // error.
    bool has_arg = arg_colon != std::string::npos;
    std::string arg = has_arg ? rest.substr(arg_colon + 1) : "";
    ScheduledAction a;
    a.at = at;

    struct Fixed {
        const char* verb;
        const char* message;
    };
    // These verbs are shorthand for posting a ready-made message: "5:quit" yields the same action
    // as the command verb with the quit message as its text.
    static const Fixed fixed[] = {
        {"suspend", "<suspend/>"},
        {"resume", "<resume/>"},
        {"quit", "<quit/>"},
        {"abort", "<abort/>"},
        {"network_available", "<network_available/>"},
    };
    for (const Fixed& f : fixed) {
        if (verb == f.verb) {
            if (has_arg) return "'" + verb + "' takes no argument";
            a.verb = ScheduledAction::command;
            a.text = f.message;
            *action = a;
            return "";
        }
    }
    auto no_arg = [&](ScheduledAction::Verb v) -> std::string {
        if (has_arg) return "'" + verb + "' takes no argument";
        a.verb = v;
        *action = a;
        return "";
    };
    // may_be_empty separates the working-set items, where an empty text drops the item, from
    // messages, where there would be nothing to post.
    auto text_arg = [&](ScheduledAction::Verb v, bool may_be_empty) -> std::string {
        if (!has_arg || (!may_be_empty && arg.empty())) return "'" + verb + "' needs a text";
        a.verb = v;
        a.text = arg;
        *action = a;
        return "";
    };
    if (verb == "reread") return no_arg(ScheduledAction::reread);
    if (verb == "die") return no_arg(ScheduledAction::die);
    if (verb == "suspend_network") return no_arg(ScheduledAction::suspend_network);
    if (verb == "resume_network") return no_arg(ScheduledAction::resume_network);
    if (verb == "command") return text_arg(ScheduledAction::command, false);
    if (verb == "pulse") return text_arg(ScheduledAction::pulse, false);
    if (verb == "wss") return text_arg(ScheduledAction::wss, true);
    if (verb == "max_wss") return text_arg(ScheduledAction::max_wss, true);
    if (verb == "heartbeat") {
        double period = 0;
        // Turning the pulses off must be spelled out: a typed 0 is refused below, although 0 is
        // the value stored for "off". A missing argument is an empty arg, which parse_number
        // refuses.
        if (arg == "off" || arg == "never") {
            period = 0;
        } else if (!parse_number(arg, &period) || period <= 0) {
            return "'heartbeat' needs a period in seconds or 'off'";
        }
        a.verb = ScheduledAction::heartbeat_every;
        a.number = period;
        *action = a;
        return "";
    }
    if (verb == "signal") {
        long long number = 0;
        // NSIG is one above the highest signal number, so the range is 1 to NSIG - 1. Signal 0 is
        // out because kill() with 0 delivers nothing and only checks the target.
        if (!parse_integer(arg, &number) || number <= 0 || number >= NSIG)
            return "'signal' needs a signal number";
        a.verb = ScheduledAction::signal_task;
        a.number = static_cast<double>(number);
        *action = a;
        return "";
    }
    if (verb == "hold" || verb == "release") {
        int box = task_box_number(arg);
        if (box < 0) return "'" + verb + "' needs report_box, display_box or trickle_out_box";
        a.verb = verb == "hold" ? ScheduledAction::hold_box : ScheduledAction::release_box;
        a.number = box;
        *action = a;
        return "";
    }
    if (verb == "fixture") {
        if (!has_arg || !read_whole_file(arg, &a.text))
            return "'fixture' needs a readable file, got '" + arg + "'";
        a.verb = ScheduledAction::replace_fixture;
        *action = a;
        return "";
    }
    if (verb == "set" || verb == "block" || verb == "remove") {
        std::string error = make_edit(verb, arg, &a.edit);
        if (!error.empty()) return error;
        a.verb = ScheduledAction::edit_init_data;
        *action = a;
        return "";
    }
    return "unknown action '" + verb + "'";
}

// A help request returns the empty string as success does, but with *options untouched, so the
// caller has to look at *help first. Arguments are judged left to right: an error before --help is
// returned instead, and a --help after "--" belongs to the task command.
std::string parse_client_options(const std::vector<std::string>& args, ClientOptions* options,
                                 bool* help) {
    *help = false;
    ClientOptions o;
    size_t i = 0;
    // Takes the argument after the flag and moves i onto it, so the loop's ++i then goes past
    // both. The value is taken whatever it looks like: in "--client-pid -5" the dash is part of
    // the value.
    auto value = [&](const std::string& flag, std::string* out) -> bool {
        if (i + 1 >= args.size()) return false;
        (void)flag;
        *out = args[++i];
        return true;
    };
    for (; i < args.size(); ++i) {
        // Stays bound to the flag after value() has moved i, since args itself doesn't change; the
        // branches below rely on it.
        const std::string& a = args[i];
        std::string v;
        // The rest is taken unparsed, so the task's own options can't clash with these. A trailing
        // "--" leaves the command empty, which is refused after the loop.
        if (a == "--") {
            o.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (a == "--help" || a == "-h") {
            *help = true;
            return "";
        }
        if (a == "--verbose" || a == "-v") {
            o.verbose = true;
            continue;
        }
        if (a == "--raw-init") {
            o.raw_init = true;
            continue;
        }
        if (a == "--no-heartbeat") {
            o.heartbeat_every = 0;
            continue;
        }
        if (a == "--suspend-network") {
            o.network_suspended = true;
            continue;
        }
        if (a.compare(0, 2, "--") != 0) return "unexpected argument '" + a + "' (command after --)";
        // From here on each option takes exactly one value, so an option without one must be
        // handled above, or it would swallow the argument that follows it.
        if (!value(a, &v)) return a + " needs a value";
        if (a == "--slot") {
            o.slot_dir = v;
        } else if (a == "--transcript") {
            o.transcript_path = v;
        } else if (a == "--init-fixture") {
            o.init_fixture = v;
        } else if (a == "--shm") {
            if (v == "sysv")
                o.shm_mode = ShmMode::sysv;
            else if (v == "mmap")
                o.shm_mode = ShmMode::mmap;
            else if (v == "none")
                o.shm_mode = ShmMode::none;
            else
                return "--shm takes sysv, mmap or none";
        } else if (a == "--shm-key") {
            long long key = 0;
            // 0 is refused because shm_key 0 means that a free key is picked, and -1 because it is
            // the shm_key of the mmap mode. The bounds keep the cast to int exact.
            if (!parse_integer(v, &key) || key == 0 || key == -1 || key < -2147483647LL ||
                key > 2147483647LL)
                return "--shm-key needs a non-zero key other than -1";
            o.shm_key = static_cast<int>(key);
        } else if (a == "--shm-size") {
            long long size = 0;
            if (!parse_integer(v, &size) || size < 1 || size > (1LL << 24))
                return "--shm-size needs a size in bytes";
            o.shm_size = static_cast<size_t>(size);
        } else if (a == "--client-pid") {
            if (!parse_integer(v, &o.client_pid)) return "--client-pid needs a number";
            o.client_pid_given = true;
        } else if (a == "--slot-number" || a == "--checkpoint-period") {
            double number = 0;
            // The number is parsed only as a check; the edit gets the text as typed, so "60.0" is
            // not rewritten as "60".
            if (!parse_number(v, &number)) return a + " needs a number";
            InitDataEdit edit;
            edit.name = a == "--slot-number" ? "slot" : "checkpoint_period";
            edit.text = v;
            o.init_edits.push_back(edit);
        } else if (a == "--set" || a == "--block" || a == "--remove") {
            InitDataEdit edit;
            std::string error = make_edit(a.substr(2), v, &edit);
            if (!error.empty()) return a + ": " + error;
            o.init_edits.push_back(edit);
        } else if (a == "--global-prefs" || a == "--project-prefs") {
            InitDataEdit edit;
            std::string name = a == "--global-prefs" ? "global_preferences" : "project_preferences";
            std::string error = make_edit("block", name + "=" + v, &edit);
            if (!error.empty()) return a + ": " + error;
            o.init_edits.push_back(edit);
        } else if (a == "--heartbeat-every") {
            double period = 0;
            if (!parse_number(v, &period) || period <= 0)
                return "--heartbeat-every needs a positive number of seconds";
            o.heartbeat_every = period;
        } else if (a == "--hold") {
            int box = task_box_number(v);
            if (box < 0) return "--hold needs report_box, display_box or trickle_out_box";
            o.held_boxes.push_back(box);
        } else if (a == "--wss") {
            o.wss = v;
        } else if (a == "--max-wss") {
            o.max_wss = v;
        } else if (a == "--at") {
            ScheduledAction action;
            std::string error = parse_action(v, &action);
            if (!error.empty()) return "--at " + v + ": " + error;
            o.schedule.push_back(action);
        } else if (a == "--die-at") {
            ScheduledAction action;
            // A value of 30 is parsed as "30:die". The error is replaced, as it would quote an
            // action the user never typed.
            std::string error = parse_action(v + ":die", &action);
            if (!error.empty()) return "--die-at needs a time";
            o.schedule.push_back(action);
        } else if (a == "--timeout") {
            if (!parse_number(v, &o.timeout) || o.timeout <= 0)
                return "--timeout needs a positive number of seconds";
        } else if (a == "--env") {
            std::string name, val;
            if (!split_assignment(v, &name, &val)) return "--env needs NAME=VALUE";
            o.task_env.push_back(v);
        } else {
            return "unknown option '" + a + "'";
        }
    }
    // Checks that involve more than one option, or an option's absence, wait until the loop is
    // done, because options may come in any order: --shm-key before --shm must work too.
    if (o.slot_dir.empty()) return "--slot is required";
    if (!o.init_fixture.empty() && !read_whole_file(o.init_fixture, &o.init_fixture_text))
        return "can't read init fixture '" + o.init_fixture + "'";
    if (o.command.empty()) return "no task command given after --";
    if (o.transcript_path.empty()) o.transcript_path = o.slot_dir + "/tavroclient_transcript.txt";
    if (o.shm_mode != ShmMode::sysv && o.shm_key != 0) return "--shm-key needs --shm sysv";
    // Only a stable sort keeps actions of the same time in command-line order: 5:suspend,
    // 5:resume, 2:quit becomes 2:quit, 5:suspend, 5:resume.
    std::stable_sort(
        o.schedule.begin(), o.schedule.end(),
        [](const ScheduledAction& x, const ScheduledAction& y) { return x.at < y.at; });
    *options = std::move(o);
    return "";
}

// A raw string, so backslashes print as typed, and a closing parenthesis directly followed by a
// double quote would end it early. Option names and defaults, such as 8192 for --shm-size, are
// repeated by hand and must change together with the parser and ClientOptions.
const char* client_usage() {
    return R"(usage: tavroclient --slot DIR [options] -- COMMAND [ARGS...]

Plays the TAVRO client for one task: prepares the slot directory, writes
init_data.xml, creates the shared segment, starts COMMAND in the slot, serves
the mailboxes every 0.1 s and writes a transcript. Exits with the task's exit
status (128+N when a signal N ended it), 124 after --timeout, 125 when the
client itself fails, 127 when COMMAND cannot be started.

All times are task-clock seconds since the client started (sped up by
KELVORN_TEST_SPEEDUP; KELVORN_TEST_EPOCH is set for the task if not given).

Slot and init data:
  --slot DIR               slot directory (created if missing)
  --transcript FILE        transcript (default DIR/tavroclient_transcript.txt)
  --init-fixture FILE      write DIR/init_data.xml from FILE (none: no file)
  --raw-init               write the fixture unchanged (no automatic values)
  --client-pid N           client_pid to write (default: the client's own id)
  --slot-number N          slot to write
  --checkpoint-period S    checkpoint_period to write
  --set NAME=VALUE         set a top-level element's content (raw XML)
  --remove NAME            remove a top-level element
  --block NAME=FILE        replace a top-level element by FILE's text
  --global-prefs FILE      same as --block global_preferences=FILE
  --project-prefs FILE     same as --block project_preferences=FILE

Segment:
  --shm sysv|mmap|none     System V segment (default; shm_key is its key),
                           the file DIR/tavro_mmap_file (shm_key -1), or
                           none (standalone; shm_key removed)
  --shm-key K              System V key to use (default: a free one)
  --shm-size N             segment size in bytes (default 8192; a smaller
                           segment is created but never served)

Pulses and commands:
  --heartbeat-every S      send a pulse with <heartbeat/> every S (default 1)
  --no-heartbeat           send no periodic pulse at all
  --wss V, --max-wss V     carry <wss>V</wss>, <max_wss>V</max_wss> in pulses
  --suspend-network        carry <suspend_network/> in pulses
  --at T:ACTION            do ACTION at time T (repeatable; same-time actions
                           in command-line order); ACTION is one of
      suspend | resume | quit | abort | network_available
                           post that command ("<suspend/>", ...)
      reread               rewrite init_data.xml, then post <reread_app_info/>
      command:TEXT         post TEXT to command_box as it is
      pulse:TEXT           post TEXT to pulse_box once
      heartbeat:S|off      change the heartbeat period
      wss:V | max_wss:V    change the working-set items (empty V: drop)
      suspend_network | resume_network
      set:NAME=VALUE | remove:NAME | block:NAME=FILE
                           edit the init data written by the next reread
      fixture:FILE         the next reread starts from FILE (edits kept)
      hold:BOX | release:BOX
                           stop / resume taking BOX's messages
      signal:N             send signal N to the task
      die                  die abruptly (SIGKILL) without cleaning up
  --die-at T               same as --at T:die

Task:
  --hold BOX               do not take report_box, display_box or
                           trickle_out_box messages until release:BOX
  --env NAME=VALUE         add to the task's environment (repeatable)
  --timeout S              kill the task after S and exit 124
  --verbose, -v            print a readable line for each notable event

Transcript: one line per event, "<t> <tag> <text>", t in seconds ("%.3f"),
text with \\ \n \r \t and \xHH escapes. See README.md for the tags.
)";
}
