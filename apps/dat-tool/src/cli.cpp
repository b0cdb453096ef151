/*
 * Builds the command line with CLI11: each entry of the subcommand tables registers its app, binds
 * that app's options to a fresh Args value and returns a Yield closure. When a subcommand's parse
 * completes, its final callback hands that closure to the parent, and parse_cli calls it to turn
 * the Args into a ParseOutcome. Malformed values are refused by validators during the parse, so
 * they become usage errors with exit code 2. Help and version requests become printed output.
 * parse_selection and search_query_error repeat the same checks for callers that get their text
 * from elsewhere.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <functional>
#include <span>
#include <sstream>

#include "quillmere_dat/pipeline.hpp"
#include "quillmere_render/height_map.hpp"
#include "quillmere_records/spell_table/spell_export.hpp"
#include "quillmere_sql/search.hpp"

namespace dat_tool {

using quillmere_dat::EntrySelection;
namespace se = quillmere_records::spell_export;

namespace {

// Used both as the app's name and as the first word of the version line.
constexpr const char* kProgram = "quillmere-tools";
constexpr const char* kPathHelp = "Path to the DAT or QMA file";
constexpr const char* kNamespaceHelp = "Namespace label for multi-namespace QMA archives";

// The command-line names of a spell export value list, in the library's order.
template <class Value>
std::vector<std::string> cli_names(std::span<const Value> values) {
  // Each value keeps its place, so an IsMember check built from these names lists them in the
  // library's order.
  std::vector<std::string> names;
  for (Value v : values) names.emplace_back(se::cli_name(v));
  return names;
}

// An option or positional argument taking one value, stored into `into` once the parse succeeded.
template <class T>
CLI::Option* add_value(CLI::App& sub, std::string name, T& into, std::string help = "") {
  // The value is assigned as a string, so T can be anything assignable from std::string: fs::path,
  // std::string or an optional of either. An option that is absent never runs the callback, so the
  // field keeps the default its Args gave it.
  return sub.add_option_function<std::string>(std::move(name), [&into](const std::string& v) { into = v; },
                                               std::move(help));
}

// A required positional argument.
template <class T>
void add_argument(CLI::App& sub, std::string name, T& into, const char* value_name, std::string help = "") {
  // required() makes a missing positional a parse error, which parse_cli reports as a usage error.
  add_value(sub, std::move(name), into, std::move(help))->type_name(value_name)->required();
}

void add_path(CLI::App& sub, fs::path& into) { add_argument(sub, "path", into, "PATH", kPathHelp); }
void add_namespace(CLI::App& sub, std::optional<std::string>& into) {
  // Left at std::nullopt when the option is absent.
  add_value(sub, "--namespace", into, kNamespaceHelp)->type_name("NAMESPACE");
}
void add_output(CLI::App& sub, std::optional<fs::path>& into, const char* help = "") {
  add_value(sub, "-o,--output", into, help)->type_name("OUT");
}
// add_flag sets the bool to true when the flag is present and leaves it alone otherwise.
void add_json(CLI::App& sub, bool& into, const char* help) { sub.add_flag("--json", into, help); }

// PATH ID [--namespace]: the arguments of the commands that look up one entry.
template <class Args>
void add_entry(CLI::App& sub, Args& args) {
  // Args must have path, id and ns fields. The two positionals are registered in this order, so
  // PATH comes before ID on the command line.
  add_path(sub, args.path);
  add_argument(sub, "id", args.id, "ID");
  add_namespace(sub, args.ns);
}

using StoreAll = std::function<void(const std::vector<std::string>&)>;

// A repeatable option whose every occurrence takes one value; `store` gets them all, in order.
CLI::Option* add_repeatable(CLI::App& sub, std::string name, StoreAll store, const char* help,
                            const char* value_name) {
  // expected(1) with TakeAll means each occurrence consumes exactly one token and all occurrences
  // are kept in order. With allow_extra_args(false), "--type a b" leaves b to the positionals.
  return sub.add_option_function<std::vector<std::string>>(std::move(name), std::move(store), help)
      ->type_name(value_name)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

// The same, each value split at commas.
CLI::Option* add_list(CLI::App& sub, std::string name, StoreAll store, const char* help, const char* value_name) {
  // With the delimiter, "--fields a,b --fields c" hands `store` the three values a, b and c.
  return add_repeatable(sub, std::move(name), std::move(store), help, value_name)->delimiter(',');
}

// The default shown is the one the arguments start with.
CLI::Option* add_scale(CLI::App& sub, std::uint32_t& into) {
  // The range refuses 0 and anything above kMaxScale. default_str reads `into` now, so the field
  // must already hold its starting value when this is called.
  return sub.add_option("--scale", into, "Pixels a side for each height vertex")
      ->type_name("SCALE")
      ->check(CLI::Range(1u, quillmere_render::kMaxScale))
      ->default_str(std::to_string(into));
}

// Splits at every comma itself, so an empty item ("1,,2", a trailing comma) is seen and refused.
std::vector<std::string_view> items(std::string_view text) {
  // Trace: "1,,2" gives "1", "", "2"; "5," gives "5", ""; and "" gives one empty item. The loop
  // ends only when no comma is left.
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

template <class Parse>
std::string first_bad_item(Parse parse, const char* what, std::string_view value) {
  // The first failing item wins, e.g. "'zz' is not a type code: ..." with the parser's own reason.
  // An empty string means every item parsed.
  for (auto item : items(value))
    if (auto r = parse(item); !r) return fmt::format("'{}' is not {}: {}", item, what, r.error());
  return {};
}

template <class Parse>
CLI::Validator each_item(Parse parse, const char* what) {
  // CLI11 fails the option when the validator returns a non-empty string, and uses that string as
  // the error message.
  return CLI::Validator([parse, what](std::string& value) { return first_bad_item(parse, what, value); }, "", what);
}

// Shared with parse_selection, so an error names an item the same way whether it came from the
// parser or from elsewhere.
constexpr const char* kIdsWhat = "an ID or a range of IDs";
constexpr const char* kTypeWhat = "a type code";

// Every item is checked while parsing, so a malformed one is a usage error naming it; the checked
// items then go into the selection.
template <class Parse, class Add>
void add_selection_option(CLI::App& sub, std::string name, Parse parse, Add add, const char* what,
                          const char* help, const char* value_name) {
  // These options are repeatable but have no delimiter. The validator therefore sees each whole
  // comma list and splits it with items(), as the store below does.
  add_repeatable(
      sub, std::move(name),
      [parse, add](const std::vector<std::string>& values) {
        // Every item already passed each_item, so dereferencing parse(item) here is on a value
        // known to be good. Repeated options add to the selection rather than replacing it.
        for (const auto& value : values)
          for (auto item : items(value)) add(*parse(item));
      },
      help, value_name)
      ->check(each_item(parse, what));
}

// Both options fill the same EntrySelection, so giving --ids and --type together narrows by both.
void add_selection(CLI::App& sub, EntrySelection& into) {
  add_selection_option(
      sub, "--ids", quillmere_dat::parse_id_range, [&into](quillmere_dat::IdRange r) { into.add_ids(r); },
      kIdsWhat, "Only these file IDs: IDs and inclusive ranges A-B, comma-separated", "IDS");
  add_selection_option(
      sub, "--type", quillmere_dat::parse_type_code, [&into](std::uint32_t code) { into.add_type(code); },
      kTypeWhat, "Only entries of this type code (hexadecimal, as list shows it); repeatable", "CODE");
}

// -j N: a whole number of threads from 1; without it, every CPU the process may run on.
void add_jobs(CLI::App& sub, unsigned& into) {
  // Set before registering, so a command run without -j keeps this default.
  into = quillmere_dat::default_jobs();
  sub.add_option_function<std::string>(
         "-j,--jobs", [&into](const std::string& v) { into = static_cast<unsigned>(std::stoul(v)); },
         "Threads to use (default: the CPUs this process may run on)")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // At most four digits, so std::stoul can neither throw nor overflow. "0", "", "+3",
            // "0x10" and "10000" are all refused.
            const bool digits = !value.empty() && value.size() <= 4 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            if (!digits || std::stoul(value) == 0) return "'" + value + "' is not a number of threads from 1 to 9999";
            return {};
          },
          "", "thread count"));
}

// [--namespace] [--json] [--ids] [--type] [-j]: the options of commands that go through every entry.
template <class Args>
void add_whole_container(CLI::App& sub, Args& args, const char* json_help) {
  // Args must have ns, json, select and jobs fields.
  add_namespace(sub, args.ns);
  add_json(sub, args.json, json_help);
  add_selection(sub, args.select);
  add_jobs(sub, args.jobs);
}

// Categories are decimal numbers only: no sign, no base prefix, and a leading zero is not octal.
std::string check_category(std::string& item) {
  // std::stoul would take a sign and whitespace, which is why digits are checked by hand.
  const bool digits = !item.empty() && item.find_first_not_of("0123456789") == std::string::npos;
  // Leading zeros are skipped before the length test. Thus "0004294967295" has 10 significant
  // digits that compare equal to the limit and pass, "4294967296" compares greater and fails, and
  // "000" has no significant digit (npos) and passes.
  const auto significant = item.find_first_not_of('0');
  const bool fits = significant == std::string::npos || item.size() - significant < 10 ||
                    (item.size() - significant == 10 && item.compare(significant, 10, "4294967295") <= 0);
  return digits && fits ? std::string() : "'" + item + "' is not a decimal number from 0 to 4294967295";
}

std::uint32_t decimal_u32(const std::string& digits) {
  // Only called on items check_category accepted, so the 64-bit sum never exceeds 4294967295 and
  // the cast loses nothing. Leading zeros add 0 at each step.
  std::uint64_t value = 0;
  for (char ch : digits) value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  return static_cast<std::uint32_t>(value);
}

// Each subcommand's arguments, registered on its app and bound to the fields of its Args.

void meta_options(CLI::App& sub, MetaArgs& args) {
  // The meta command takes just a path and an optional --json.
  add_path(sub, args.path);
  add_json(sub, args.json, "Write the facts as one JSON document");
}

void list_options(CLI::App& sub, ListArgs& args) {
  add_path(sub, args.path);
  add_json(sub, args.json, "Write one JSON object per entry and line (JSON Lines)");
  add_selection(sub, args.select);
}

void info_options(CLI::App& sub, InfoArgs& args) {
  add_entry(sub, args);
  add_json(sub, args.json, "Write the entry as one JSON document");
}

void export_options(CLI::App& sub, ExportArgs& args) {
  add_entry(sub, args);
  add_output(sub, args.output);
}

void spell_export_options(CLI::App& sub, SpellExportArgs& args) {
  add_path(sub, args.path);
  add_namespace(sub, args.ns);
  // Each parse replaces the list, while --categories below appends item by item.
  add_list(sub, "--schools", [&args](const auto& v) { args.schools = v; }, "Spell schools to include in the export",
           "SCHOOLS")
      ->check(CLI::IsMember(cli_names(se::all_spell_schools())));
  add_list(
      sub, "--categories",
      [&args](const auto& v) {
        // Each item was checked as decimal, so decimal_u32 reads it without further checks.
        for (const auto& item : v) args.categories.push_back(decimal_u32(item));
      },
      "Spell category IDs to include in the export", "CATEGORIES")
      ->check(CLI::Validator(check_category, "", "decimal category"));
  add_list(sub, "--fields", [&args](const auto& v) { args.fields = v; }, "Spell fields to include in the export",
           "FIELDS")
      ->check(CLI::IsMember(cli_names(se::all_spell_fields())));
  // The help shows the preset field's starting value as the default.
  add_value(sub, "--preset", args.preset, "Field preset to use when no explicit fields are provided")
      ->type_name("PRESET")
      ->check(CLI::IsMember(cli_names(se::all_spell_presets())))
      ->default_str(args.preset);
  add_output(sub, args.output, "Output JSON file; prints to stdout when omitted");
}

void extract_options(CLI::App& sub, ExtractArgs& args) {
  add_entry(sub, args);
  add_output(sub, args.output);
}

void weenie_options(CLI::App& sub, WeenieArgs& args) {
  add_entry(sub, args);
  add_json(sub, args.json, "Write the template and all its properties as one JSON document");
}

void weenie_find_options(CLI::App& sub, WeenieFindArgs& args) {
  add_path(sub, args.path);
  add_argument(sub, "wcid", args.wcid, "WCID");
  add_json(sub, args.json, "Write the scan and its hits as one JSON document");
}

void landblock_options(CLI::App& sub, LandblockArgs& args) {
  add_entry(sub, args);
  add_json(sub, args.json, "Write the landblock as one JSON document");
  // The --png option is kept so --scale can depend on it.
  auto* png =
      add_value(sub, "--png", args.png, "Also write the heights as a PNG picture to this file")->type_name("FILE");
  // needs(png) makes --scale without --png a usage error.
  add_scale(sub, args.scale)->needs(png);
}

void qma_pack_options(CLI::App& sub, QmaPackArgs& args) {
  // Input is registered before output, so INPUT comes first on the command line.
  add_argument(sub, "input", args.input, "INPUT", "Input directory containing files named [ID].[TYPE] (hex)");
  add_argument(sub, "output", args.output, "OUTPUT", "Output QMA file");
  sub.add_flag("-c,--compress", args.compress, "Enable compression");
  add_selection(sub, args.select);
  add_jobs(sub, args.jobs);
}

void unpack_options(CLI::App& sub, UnpackArgs& args) {
  add_path(sub, args.path);
  add_argument(sub, "outdir", args.outdir, "OUTDIR",
               "Directory to write files named [ID].[TYPE] (hex) into; created if missing");
  add_whole_container(sub, args, "Write the summary as one JSON document");
}

void verify_options(CLI::App& sub, VerifyArgs& args) {
  add_path(sub, args.path);
  add_whole_container(sub, args, "Write the damaged entries and the counts as one JSON document");
  // Optional; when absent the field keeps its default.
  add_value(sub, "--manifest", args.manifest, "Also compare every file with a SHA-256 manifest as hash writes it")
      ->type_name("FILE");
}

void hash_options(CLI::App& sub, HashArgs& args) {
  add_path(sub, args.path);
  add_whole_container(sub, args, "Write the digests as one JSON document");
}

void diff_options(CLI::App& sub, DiffArgs& args) {
  add_argument(sub, "old", args.old_path, "OLD", "The older DAT or QMA file");
  add_argument(sub, "new", args.new_path, "NEW", "The newer DAT or QMA file");
  add_namespace(sub, args.ns);
  sub.add_flag("--records", args.records, "Also show the changes inside records the tool can decode");
  add_json(sub, args.json, "Write the differences as one JSON document");
  add_selection(sub, args.select);
  add_jobs(sub, args.jobs);
  // The footer is shown after the options in this command's help.
  sub.footer(
      "Exit status: 0 when the files hold the same entries, 1 when they differ (or an entry is damaged), 2 on "
      "trouble (a usage error, a file that does not open).");
}

void map_options(CLI::App& sub, MapArgs& args) {
  add_path(sub, args.path);
  // Unlike add_output, the output here is required.
  add_value(sub, "-o,--output", args.output, "The PNG file to write")->type_name("FILE")->required();
  add_scale(sub, args.scale);
  sub.add_flag("--gray", args.gray, "Write the raw heights as 8-bit grayscale, without buildings");
  add_namespace(sub, args.ns);
  add_jobs(sub, args.jobs);
}

void sql_options(CLI::App& sub, SqlArgs& args) {
  add_path(sub, args.path);
  add_value(sub, "-o,--output", args.output, "The SQLite database to write")->type_name("OUT")->required();
  add_namespace(sub, args.ns);
  add_selection(sub, args.select);
  add_jobs(sub, args.jobs);
  sub.footer("Exit status: 0 when every record decoded, 1 when some did not (the errors table lists them) or on "
             "trouble, 2 on a usage error.");
}

void search_options(CLI::App& sub, SearchArgs& args) {
  add_argument(sub, "path", args.path, "PATH", "DAT or QMA file, or a database dat-tool sql wrote");
  add_value(sub, "query", args.query, "Full-text query (FTS5 syntax: words, \"phrases\", prefix*, AND, OR, NOT, NEAR)")
      ->type_name("QUERY")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // A valid query yields std::nullopt, which value_or turns into "", and an empty string
            // passes the validator.
            return search_query_error(value).value_or("");
          },
          "", "query"));
  add_value(sub, "--kind", args.kind, "Only records of this kind (spell, weenie)")->type_name("KIND");
  // The range keeps the limit between 1 and 1000000; the shown default is the field's starting
  // value.
  sub.add_option("--limit", args.limit, "At most this many hits")
      ->type_name("N")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1000000}))
      ->default_str(std::to_string(args.limit));
  add_json(sub, args.json, "Write the hits as one JSON document");
  add_namespace(sub, args.ns);
  add_jobs(sub, args.jobs);
}

void mount_options(CLI::App& sub, MountArgs& args) {
  // The mountpoint is only registered here. Whether it is an empty folder is checked when
  // mounting, by check_mountpoint in the mount session.
  add_path(sub, args.path);
  add_argument(sub, "mountpoint", args.mountpoint, "MOUNTPOINT",
               "Empty folder to show the files in, as unpack writes them");
  add_namespace(sub, args.ns);
  sub.add_flag("--foreground", args.foreground, "Stay in the foreground; SIGINT or SIGTERM unmounts");
}

void add_store(CLI::App& sub, fs::path& into) {
  add_argument(sub, "store", into, "STORE", "The store's folder");
}

void store_init_options(CLI::App& sub, StoreInitArgs& args) {
  add_argument(sub, "store", args.store, "STORE", "The folder to make the store in; created if missing, else empty");
}

void store_add_options(CLI::App& sub, StoreAddArgs& args) {
  add_store(sub, args.store);
  add_path(sub, args.path);
  add_value(sub, "--label", args.label, "The version's label (default: the file's name, @ and its modification date)")
      ->type_name("LABEL");
  add_jobs(sub, args.jobs);
}

void store_log_options(CLI::App& sub, StoreLogArgs& args) {
  add_store(sub, args.store);
  add_json(sub, args.json, "Write the versions as one JSON document");
}

void store_history_options(CLI::App& sub, StoreHistoryArgs& args) {
  add_store(sub, args.store);
  add_argument(sub, "id", args.id, "ID");
  // Without it the field stays std::nullopt.
  add_value(sub, "--namespace", args.ns, "The entry's namespace, when several hold its ID")->type_name("NAMESPACE");
  add_json(sub, args.json, "Write the history as one JSON document");
}

void store_checkout_options(CLI::App& sub, StoreCheckoutArgs& args) {
  add_store(sub, args.store);
  add_argument(sub, "label", args.label, "LABEL", "The version to write");
  add_value(sub, "-o,--output", args.output, "The file to write it to")->type_name("FILE")->required();
}

void store_verify_options(CLI::App& sub, StoreVerifyArgs& args) {
  add_store(sub, args.store);
  add_jobs(sub, args.jobs);
}

void serve_options(CLI::App& sub, ServeArgs& args) {
  // A vector positional takes every remaining positional token, so all paths land here in
  // command-line order.
  sub.add_option_function<std::vector<std::string>>(
         "path", [&args](const std::vector<std::string>& v) { args.paths.assign(v.begin(), v.end()); },
         "DAT or QMA files, versions as STORE@LABEL, stores, and databases sql wrote")
      ->type_name("PATH")
      ->required();
  // add_option converts the text itself and refuses a value that does not convert to the port's
  // type.
  sub.add_option("--port", args.port, "TCP port to listen on (0: any free port)")
      ->type_name("N")
      ->default_str(std::to_string(args.port));
  add_value(sub, "--bind", args.bind, "Address to listen on (another than 127.0.0.1 is reachable from the network)")
      ->type_name("ADDR")
      ->default_str(args.bind);
  sub.add_flag("--open", args.open, "Open the explorer in the desktop's browser");
  add_jobs(sub, args.jobs);
}

// What a parsed subcommand yields: its arguments to run, or output to print (help).
using Yield = std::function<ParseOutcome()>;

// Leaves exit_code and cli at ParseOutcome's defaults; only the text to print is set.
ParseOutcome printed(std::string out) {
  ParseOutcome outcome;
  outcome.out = std::move(out);
  return outcome;
}
// Exit code 2 marks a usage error, as the diff and sql footers describe.
ParseOutcome usage_error(std::string err) {
  ParseOutcome outcome;
  outcome.exit_code = 2;
  outcome.err = std::move(err);
  return outcome;
}

// Registers the arguments of `sub`, bound to a fresh Args value that becomes the command.
template <class Args, void (*Options)(CLI::App&, Args&)>
Yield command(CLI::App& sub, const CLI::App&) {
  // Held by shared_ptr because the option callbacks keep references into *args after this function
  // returns. The Yield closure keeps it alive. The closure moves the Args out, so each Yield is
  // meant to run once.
  auto args = std::make_shared<Args>();
  Options(sub, *args);
  return [args] {
    ParseOutcome outcome;
    outcome.cli = Cli{std::move(*args)};
    return outcome;
  };
}

// help [COMMAND...]: the main help, or that of one subcommand ("help store add").
Yield help_command(CLI::App& sub, const CLI::App& app) {
  // The positional takes all remaining words, so "help store add" gives the topic ["store",
  // "add"].
  auto topic = std::make_shared<std::vector<std::string>>();
  sub.add_option("subcommand", *topic)->type_name("COMMAND");
  // Walks down from the root app one name at a time. An empty topic prints the root help, and an
  // unknown name becomes a usage error.
  return [topic, &app] {
    const CLI::App* at = &app;
    for (const auto& name : *topic) {
      const CLI::App* found = nullptr;
      for (const auto* candidate : at->get_subcommands({}))
        if (candidate->get_name() == name) found = candidate;
      if (!found)
        return usage_error("error: unrecognized subcommand '" + name + "'\nRun with --help for more information.\n");
      at = found;
    }
    return printed(at->help());
  };
}

// One table row: the subcommand's name, its help line and the function that registers its options
// and returns its Yield.
struct Subcommand {
  const char* name;
  const char* about;
  Yield (*define)(CLI::App& sub, const CLI::App& app);
};

// Registers each subcommand on `app`; the one parsed says what the parse yields, once every
// argument was accepted.
void add_subcommands(CLI::App& app, std::span<const Subcommand> subcommands, std::function<void(Yield)> chosen) {
  // A subcommand's registration can itself call this, as store_command does, which builds the
  // nested store tree.
  for (const auto& subcommand : subcommands) {
    auto* sub = app.add_subcommand(subcommand.name, subcommand.about);
    auto yield = subcommand.define(*sub, app);
    // Set after the subcommand's own options, so its help lists it last.
    sub->set_help_flag("-h,--help", "Print help");
    // final_callback runs only once a parse through this subcommand has completed, so a parse that
    // fails never calls `chosen`.
    sub->final_callback([chosen, yield = std::move(yield)] { chosen(yield); });
  }
}

// Listed in the order the store's help shows them.
constexpr Subcommand kStoreSubcommands[] = {
    {"init", "Make a new, empty store", command<StoreInitArgs, store_init_options>},
    {"add", "Add a DAT or QMA file to the store as a new version", command<StoreAddArgs, store_add_options>},
    {"log", "List the store's versions in the order they were added", command<StoreLogArgs, store_log_options>},
    {"history", "List the versions in which an entry appeared, changed or was removed",
     command<StoreHistoryArgs, store_history_options>},
    {"checkout", "Write a version back, bit for bit, checked against its SHA-256",
     command<StoreCheckoutArgs, store_checkout_options>},
    {"verify", "Read every object of the store and rebuild every version", command<StoreVerifyArgs, store_verify_options>},
};

// store SUBCOMMAND: what the chosen one of the store's subcommands yields.
Yield store_command(CLI::App& sub, const CLI::App&) {
  // With this, "store" alone is a parse error rather than a command with nothing to run.
  sub.require_subcommand(1);
  // Shared between the inner callback that records the chosen store subcommand and the returned
  // closure that forwards to it.
  auto chosen = std::make_shared<Yield>();
  add_subcommands(sub, kStoreSubcommands, [chosen](Yield yield) { *chosen = std::move(yield); });
  return [chosen] { return (*chosen)(); };
}

// Every subcommand, in the order the help lists them.
constexpr Subcommand kSubcommands[] = {
    {"meta", "List meta info about the QMA/DAT file itself", command<MetaArgs, meta_options>},
    {"list", "List all files in the DAT", command<ListArgs, list_options>},
    {"info", "Get info about a specific file ID", command<InfoArgs, info_options>},
    {"export", "Export a file to disk", command<ExportArgs, export_options>},
    {"spell-export", "Export the spell table to JSON", command<SpellExportArgs, spell_export_options>},
    {"extract", "Extract a file to its native format if possible", command<ExtractArgs, extract_options>},
    {"weenie", "Inspect a Weenie template", command<WeenieArgs, weenie_options>},
    {"weenie-find", "Scan table records for a WCID-based Weenie entry", command<WeenieFindArgs, weenie_find_options>},
    {"landblock", "Inspect a Landblock", command<LandblockArgs, landblock_options>},
    {"qma-pack", "Pack a directory into an QMA archive", command<QmaPackArgs, qma_pack_options>},
    {"unpack", "Write every file of a DAT or QMA file into a directory", command<UnpackArgs, unpack_options>},
    {"verify", "Read and check every file of a DAT or QMA file", command<VerifyArgs, verify_options>},
    {"hash", "Print the SHA-256 of every file of a DAT or QMA file, as sha256sum does",
     command<HashArgs, hash_options>},
    {"diff", "Compare two DAT or QMA files entry by entry (exit status: 0 same, 1 different, 2 trouble)",
     command<DiffArgs, diff_options>},
    {"map", "Draw every landblock of a cell database or archive as one PNG picture", command<MapArgs, map_options>},
    {"sql", "Write the entries and decoded records of a DAT or QMA file into an SQLite database",
     command<SqlArgs, sql_options>},
    {"search", "Search the text of the decoded records (FTS5 query syntax)", command<SearchArgs, search_options>},
    {"serve", "Browse DAT and QMA files and stores in a web browser, served on this machine",
     command<ServeArgs, serve_options>},
#ifdef QM_HAVE_MOUNT
    {"mount", "Mount a DAT or QMA file as a read-only folder (unmount: fusermount3 -u)",
     command<MountArgs, mount_options>},
#endif
    {"store", "Keep every version of DAT and QMA files in one deduplicated store, and rebuild any of them",
     store_command},
    {"help", "Print this message or the help of the given subcommand(s)", help_command},
};

}  // namespace

ParseOutcome parse_cli(int argc, const char* const* argv) {
  CLI::App app{"", kProgram};
  // The version line is the program name followed by the QM_VERSION build macro.
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, QM_VERSION), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(1);
  // With fallthrough off, an option the subcommand does not know is an error instead of being
  // tried on the main app.
  app.fallthrough(false);

  std::optional<ParseOutcome> yielded;
  // Filled by the final callback of whichever top-level subcommand parsed.
  add_subcommands(app, kSubcommands, [&yielded](const Yield& yield) { yielded = yield(); });

  // Running with no arguments prints the main help but still exits as a usage error.
  if (argc <= 1) return usage_error(app.help());
  std::ostringstream out, err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return printed(out.str());
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    return printed(out.str());
  } catch (const CLI::CallForVersion& e) {
    // e.what() holds the version text given to set_version_flag.
    return printed(std::string(e.what()) + "\n");
  } catch (const CLI::ParseError& e) {
    // app.exit writes the message and hint to the streams; both are returned so none of the text
    // is lost.
    app.exit(e, out, err);
    return usage_error(out.str() + err.str());
  }
  // require_subcommand(1) lets no parse succeed without one.
  return std::move(yielded).value();
}

// An empty string means no filter on that side, and it is skipped, because items("") would yield
// one empty item that fails to parse.
std::expected<EntrySelection, std::string> parse_selection(std::string_view ids, std::string_view types) {
  EntrySelection selection;
  if (!ids.empty()) {
    // Every item is checked before any is added, so an error returns without a partly filled
    // selection.
    if (auto e = first_bad_item(quillmere_dat::parse_id_range, kIdsWhat, ids); !e.empty()) return std::unexpected(e);
    for (auto item : items(ids)) selection.add_ids(*quillmere_dat::parse_id_range(item));
  }
  if (!types.empty()) {
    if (auto e = first_bad_item(quillmere_dat::parse_type_code, kTypeWhat, types); !e.empty()) return std::unexpected(e);
    for (auto item : items(types)) selection.add_type(*quillmere_dat::parse_type_code(item));
  }
  return selection;
}

std::optional<std::string> search_query_error(std::string_view query) {
  // Wraps the SQL layer's reason with the query, in the same style as the other validators'
  // messages.
  if (auto e = quillmere_sql::query_error(query)) return fmt::format("'{}' is not a search query: {}", query, *e);
  return std::nullopt;
}

}  // namespace dat_tool
