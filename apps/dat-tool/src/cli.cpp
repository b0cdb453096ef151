#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "quillmere_dat/pipeline.hpp"
#include <sstream>

#include "quillmere_render/height_map.hpp"

namespace dat_tool {

using quillmere_dat::EntrySelection;

namespace {

constexpr const char* kPathHelp = "Path to the DAT or QMA file";
constexpr const char* kNamespaceHelp = "Namespace label for multi-namespace QMA archives";

const std::vector<std::string> kSchools = {"war", "life", "item", "creature", "void"};
const std::vector<std::string> kFields = {
    "name",  "description",    "school",   "category", "bitfield", "base-mana", "base-range-constant",
    "base-range-mod", "power", "raw-components", "mana-mod", "formula-version"};
const std::vector<std::string> kPresets = {"base", "minimal"};

// Raw values land here; they become the chosen variant once parsing succeeded.
struct Raw {
  std::string path, id, wcid, ns, output, input, outdir, png, preset = "base", new_path, manifest;
  std::vector<std::string> schools, fields, categories, ids, types;
  std::string jobs, mountpoint;
  bool compress = false, json = false, records = false, gray = false, foreground = false;
  std::uint32_t scale = 0;
  std::string help_topic;
};

void add_path(CLI::App* sub, Raw& raw) { sub->add_option("path", raw.path, kPathHelp)->type_name("PATH")->required(); }
void add_id(CLI::App* sub, Raw& raw) { sub->add_option("id", raw.id)->type_name("ID")->required(); }
void add_namespace(CLI::App* sub, Raw& raw) {
  sub->add_option("--namespace", raw.ns, kNamespaceHelp)->type_name("NAMESPACE");
}
void add_output(CLI::App* sub, Raw& raw, const char* help = "") {
  sub->add_option("-o,--output", raw.output, help)->type_name("OUT");
}
// A repeatable option whose every occurrence takes one value, split at commas.
template <class T>
CLI::Option* add_list(CLI::App* sub, const char* name, std::vector<T>& into, const char* help,
                      const char* value_name) {
  return sub->add_option(name, into, help)
      ->type_name(value_name)
      ->delimiter(',')
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

CLI::Option* add_scale(CLI::App* sub, Raw& raw, std::uint32_t default_scale) {
  return sub->add_option("--scale", raw.scale, "Pixels a side for each height vertex")
      ->type_name("SCALE")
      ->check(CLI::Range(1u, quillmere_render::kMaxScale))
      ->default_str(std::to_string(default_scale));
}

void add_json(CLI::App* sub, Raw& raw, const char* help) { sub->add_flag("--json", raw.json, help); }

// Splits at every comma itself, so an empty item ("1,,2", a trailing comma) is seen and refused.
std::vector<std::string_view> items(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

template <class Parse>
CLI::Validator each_item(Parse parse, const char* what) {
  return CLI::Validator(
      [parse, what](std::string& value) -> std::string {
        for (auto item : items(value))
          if (auto r = parse(item); !r)
            return fmt::format("'{}' is not {}: {}", item, what, r.error());
        return {};
      },
      "", what);
}

// Every item is checked while parsing, so a malformed one is a usage error naming it.
void add_selection(CLI::App* sub, Raw& raw) {
  auto repeatable = [&](const char* name, std::vector<std::string>& into, const char* help, const char* value_name) {
    return sub->add_option(name, into, help)
        ->type_name(value_name)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
  };
  repeatable("--ids", raw.ids, "Only these file IDs: IDs and inclusive ranges A-B, comma-separated", "IDS")
      ->check(each_item(quillmere_dat::parse_id_range, "an ID or a range of IDs"));
  repeatable("--type", raw.types, "Only entries of this type code (hexadecimal, as list shows it); repeatable",
             "CODE")
      ->check(each_item(quillmere_dat::parse_type_code, "a type code"));
}

EntrySelection selection(const Raw& raw) {
  EntrySelection select;
  for (const auto& value : raw.ids)
    for (auto item : items(value)) select.add_ids(*quillmere_dat::parse_id_range(item));
  for (const auto& value : raw.types)
    for (auto item : items(value)) select.add_type(*quillmere_dat::parse_type_code(item));
  return select;
}

// -j N: a whole number of threads from 1; without it, every CPU the process may run on.
void add_jobs(CLI::App* sub, Raw& raw) {
  sub->add_option("-j,--jobs", raw.jobs, "Threads to use (default: the CPUs this process may run on)")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            const bool digits = !value.empty() && value.size() <= 4 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            if (!digits || std::stoul(value) == 0) return "'" + value + "' is not a number of threads from 1 to 9999";
            return {};
          },
          "", "thread count"));
}

unsigned jobs(const Raw& raw) {
  return raw.jobs.empty() ? quillmere_dat::default_jobs() : static_cast<unsigned>(std::stoul(raw.jobs));
}

// Categories are decimal numbers only: no sign, no base prefix, and a leading zero is not octal.
std::string check_category(std::string& item) {
  const bool digits = !item.empty() && item.find_first_not_of("0123456789") == std::string::npos;
  const auto significant = item.find_first_not_of('0');
  const bool fits = significant == std::string::npos || item.size() - significant < 10 ||
                    (item.size() - significant == 10 && item.compare(significant, 10, "4294967295") <= 0);
  return digits && fits ? std::string() : "'" + item + "' is not a decimal number from 0 to 4294967295";
}

std::uint32_t decimal_u32(const std::string& digits) {
  std::uint64_t value = 0;
  for (char ch : digits) value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  return static_cast<std::uint32_t>(value);
}

}  // namespace

ParseOutcome parse_cli(int argc, const char* const* argv) {
  CLI::App app{"", "quillmere-tools"};
  app.set_version_flag("-V,--version", "quillmere-tools 0.1.0", "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(1);
  app.fallthrough(false);
  Raw raw;

  auto* meta = app.add_subcommand("meta", "List meta info about the QMA/DAT file itself");
  add_path(meta, raw);
  add_json(meta, raw, "Write the facts as one JSON document");
  auto* list = app.add_subcommand("list", "List all files in the DAT");
  add_path(list, raw);
  add_json(list, raw, "Write one JSON object per entry and line (JSON Lines)");
  add_selection(list, raw);
  auto* info = app.add_subcommand("info", "Get info about a specific file ID");
  add_path(info, raw);
  add_id(info, raw);
  add_namespace(info, raw);
  add_json(info, raw, "Write the entry as one JSON document");
  auto* exp = app.add_subcommand("export", "Export a file to disk");
  add_path(exp, raw);
  add_id(exp, raw);
  add_namespace(exp, raw);
  add_output(exp, raw);
  auto* spell = app.add_subcommand("spell-export", "Export the spell table to JSON");
  add_path(spell, raw);
  add_namespace(spell, raw);
  add_list(spell, "--schools", raw.schools, "Spell schools to include in the export", "SCHOOLS")
      ->check(CLI::IsMember(kSchools));
  add_list(spell, "--categories", raw.categories, "Spell category IDs to include in the export", "CATEGORIES")
      ->check(CLI::Validator(check_category, "", "decimal category"));
  add_list(spell, "--fields", raw.fields, "Spell fields to include in the export", "FIELDS")
      ->check(CLI::IsMember(kFields));
  spell->add_option("--preset", raw.preset, "Field preset to use when no explicit fields are provided")
      ->type_name("PRESET")
      ->check(CLI::IsMember(kPresets))
      ->default_str("base");
  add_output(spell, raw, "Output JSON file; prints to stdout when omitted");
  auto* extract = app.add_subcommand("extract", "Extract a file to its native format if possible");
  add_path(extract, raw);
  add_id(extract, raw);
  add_namespace(extract, raw);
  add_output(extract, raw);
  auto* weenie = app.add_subcommand("weenie", "Inspect a Weenie template");
  add_path(weenie, raw);
  add_id(weenie, raw);
  add_namespace(weenie, raw);
  add_json(weenie, raw, "Write the template and all its properties as one JSON document");
  auto* wfind = app.add_subcommand("weenie-find", "Scan table records for a WCID-based Weenie entry");
  add_path(wfind, raw);
  wfind->add_option("wcid", raw.wcid)->type_name("WCID")->required();
  add_json(wfind, raw, "Write the scan and its hits as one JSON document");
  auto* landblock = app.add_subcommand("landblock", "Inspect a Landblock");
  add_path(landblock, raw);
  add_id(landblock, raw);
  add_namespace(landblock, raw);
  add_json(landblock, raw, "Write the landblock as one JSON document");
  auto* png = landblock->add_option("--png", raw.png, "Also write the heights as a PNG picture to this file")
                  ->type_name("FILE");
  add_scale(landblock, raw, 16)->needs(png);
  auto* pack = app.add_subcommand("qma-pack", "Pack a directory into an QMA archive");
  pack->add_option("input", raw.input, "Input directory containing files named [ID].[TYPE] (hex)")
      ->type_name("INPUT")
      ->required();
  pack->add_option("output", raw.output, "Output QMA file")->type_name("OUTPUT")->required();
  pack->add_flag("-c,--compress", raw.compress, "Enable compression");
  add_selection(pack, raw);
  add_jobs(pack, raw);
  auto* unpack = app.add_subcommand("unpack", "Write every file of a DAT or QMA file into a directory");
  add_path(unpack, raw);
  unpack->add_option("outdir", raw.outdir, "Directory to write files named [ID].[TYPE] (hex) into; created if missing")
      ->type_name("OUTDIR")
      ->required();
  add_namespace(unpack, raw);
  add_json(unpack, raw, "Write the summary as one JSON document");
  add_selection(unpack, raw);
  add_jobs(unpack, raw);
  auto* verify = app.add_subcommand("verify", "Read and check every file of a DAT or QMA file");
  add_path(verify, raw);
  add_namespace(verify, raw);
  add_json(verify, raw, "Write the damaged entries and the counts as one JSON document");
  add_selection(verify, raw);
  add_jobs(verify, raw);
  verify->add_option("--manifest", raw.manifest, "Also compare every file with a SHA-256 manifest as hash writes it")
      ->type_name("FILE");
  auto* hash = app.add_subcommand("hash", "Print the SHA-256 of every file of a DAT or QMA file, as sha256sum does");
  add_path(hash, raw);
  add_namespace(hash, raw);
  add_json(hash, raw, "Write the digests as one JSON document");
  add_selection(hash, raw);
  add_jobs(hash, raw);
  auto* diff = app.add_subcommand(
      "diff", "Compare two DAT or QMA files entry by entry (exit status: 0 same, 1 different, 2 trouble)");
  diff->add_option("old", raw.path, "The older DAT or QMA file")->type_name("OLD")->required();
  diff->add_option("new", raw.new_path, "The newer DAT or QMA file")->type_name("NEW")->required();
  add_namespace(diff, raw);
  diff->add_flag("--records", raw.records, "Also show the changes inside records the tool can decode");
  add_json(diff, raw, "Write the differences as one JSON document");
  add_selection(diff, raw);
  add_jobs(diff, raw);
  diff->footer(
      "Exit status: 0 when the files hold the same entries, 1 when they differ (or an entry is damaged), 2 on "
      "trouble (a usage error, a file that does not open).");
  auto* map = app.add_subcommand("map", "Draw every landblock of a cell database or archive as one PNG picture");
  add_path(map, raw);
  map->add_option("-o,--output", raw.output, "The PNG file to write")->type_name("FILE")->required();
  add_scale(map, raw, 1);
  map->add_flag("--gray", raw.gray, "Write the raw heights as 8-bit grayscale, without buildings");
  add_namespace(map, raw);
  add_jobs(map, raw);
#ifdef QM_HAVE_MOUNT
  auto* mount = app.add_subcommand("mount", "Mount a DAT or QMA file as a read-only folder (unmount: fusermount3 -u)");
  add_path(mount, raw);
  mount->add_option("mountpoint", raw.mountpoint, "Empty folder to show the files in, as unpack writes them")
      ->type_name("MOUNTPOINT")
      ->required();
  add_namespace(mount, raw);
  mount->add_flag("--foreground", raw.foreground, "Stay in the foreground; SIGINT or SIGTERM unmounts");
#else
  const CLI::App* mount = nullptr;
#endif
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", raw.help_topic)->type_name("COMMAND");

  for (auto* sub : app.get_subcommands({})) sub->set_help_flag("-h,--help", "Print help");

  ParseOutcome outcome;
  std::ostringstream out, err;
  if (argc <= 1) {
    err << app.help();
    outcome.exit_code = 2;
    outcome.err = err.str();
    return outcome;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    outcome.out = out.str();
    return outcome;
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    outcome.out = out.str();
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    outcome.out = std::string(e.what()) + "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    outcome.exit_code = 2;
    outcome.err = out.str() + err.str();
    return outcome;
  }

  auto opt = [](const std::string& s, const CLI::App* sub, const char* name) -> std::optional<std::string> {
    return sub->count(name) ? std::optional<std::string>(s) : std::nullopt;
  };
  auto opt_path = [&](const CLI::App* sub) -> std::optional<fs::path> {
    return sub->count("--output") ? std::optional<fs::path>(raw.output) : std::nullopt;
  };

  if (help->parsed()) {
    if (raw.help_topic.empty()) {
      outcome.out = app.help();
      return outcome;
    }
    for (auto* sub : app.get_subcommands({})) {
      if (sub->get_name() == raw.help_topic) {
        outcome.out = sub->help();
        return outcome;
      }
    }
    outcome.exit_code = 2;
    outcome.err = "error: unrecognized subcommand '" + raw.help_topic + "'\nRun with --help for more information.\n";
    return outcome;
  }

  Cli cli;
  std::vector<std::uint32_t> categories;
  for (const auto& item : raw.categories) categories.push_back(decimal_u32(item));
  if (meta->parsed()) cli.command = MetaArgs{raw.path, raw.json};
  else if (list->parsed()) cli.command = ListArgs{raw.path, raw.json, selection(raw)};
  else if (info->parsed()) cli.command = InfoArgs{raw.path, raw.id, opt(raw.ns, info, "--namespace"), raw.json};
  else if (exp->parsed()) cli.command = ExportArgs{raw.path, raw.id, opt(raw.ns, exp, "--namespace"), opt_path(exp)};
  else if (spell->parsed())
    cli.command = SpellExportArgs{raw.path,   opt(raw.ns, spell, "--namespace"), raw.schools, categories,
                                  raw.fields, raw.preset, opt_path(spell)};
  else if (extract->parsed())
    cli.command = ExtractArgs{raw.path, raw.id, opt(raw.ns, extract, "--namespace"), opt_path(extract)};
  else if (weenie->parsed()) cli.command = WeenieArgs{raw.path, raw.id, opt(raw.ns, weenie, "--namespace"), raw.json};
  else if (wfind->parsed()) cli.command = WeenieFindArgs{raw.path, raw.wcid, raw.json};
  else if (landblock->parsed())
    cli.command = LandblockArgs{raw.path, raw.id, opt(raw.ns, landblock, "--namespace"), raw.json,
                                landblock->count("--png") ? std::optional<fs::path>(raw.png) : std::nullopt,
                                landblock->count("--scale") ? raw.scale : 16};
  else if (map->parsed())
    cli.command = MapArgs{raw.path, raw.output, map->count("--scale") ? raw.scale : 1, raw.gray,
                          opt(raw.ns, map, "--namespace"), jobs(raw)};
  else if (unpack->parsed())
    cli.command =
        UnpackArgs{raw.path, raw.outdir, opt(raw.ns, unpack, "--namespace"), raw.json, selection(raw), jobs(raw)};
  else if (verify->parsed())
    cli.command = VerifyArgs{raw.path, opt(raw.ns, verify, "--namespace"), raw.json, selection(raw), jobs(raw),
                             verify->count("--manifest") ? std::optional<fs::path>(raw.manifest) : std::nullopt};
  else if (hash->parsed())
    cli.command = HashArgs{raw.path, opt(raw.ns, hash, "--namespace"), raw.json, selection(raw), jobs(raw)};
  else if (diff->parsed())
    cli.command = DiffArgs{raw.path,   raw.new_path,   opt(raw.ns, diff, "--namespace"), raw.records,
                           raw.json,   selection(raw), jobs(raw)};
  else if (mount && mount->parsed())
    cli.command = MountArgs{raw.path, raw.mountpoint, opt(raw.ns, mount, "--namespace"), raw.foreground};
  else cli.command = QmaPackArgs{raw.input, raw.output, raw.compress, selection(raw), jobs(raw)};
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace dat_tool
