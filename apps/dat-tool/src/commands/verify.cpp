// verify: prints the damaged entries the library's walk finds and, with --manifest, how the
// payloads compare with a manifest; then a summary.
#include <fmt/format.h>

#include "commands.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "manifest_check.hpp"
#include "progress.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_dat/verify.hpp"
#include "report_printer.hpp"

namespace dat_tool {

using quillmere_common::json::JsonWriter;

namespace {

// Damaged entries as they are found, then manifest findings, then the summary. In JSON the
// findings follow the damaged entries in an array of their own, inside the summary's "manifest".
class Report {
 public:
  // Text lines name the namespace only for namespaced containers; a DAT database's entries carry
  // its dataset's namespace in JSON alone.
  Report(std::FILE* out, bool json, bool namespaced) : printer_(make_printer(json, out)), namespaced_(namespaced) {
    printer_->begin([](JsonWriter& j) { j.begin_object().key("damaged").begin_array(); });
  }
  void damaged(std::optional<std::string_view> ns, std::uint32_t id, const std::string& message) {
    printer_->item(
        [&](JsonWriter& j) {
          j.begin_object().key("namespace");
          if (ns) j.string(*ns);
          else j.null();
          j.id_members("id", id).member("message", message).end_object();
        },
        [&](LineWriter& w) {
          if (namespaced_) w.line("{}:{:08X}: {}", ns.value_or(""), id, message);
          else w.line("{:08X}: {}", id, message);
        });
  }
  void manifest(const ManifestFinding& f) {
    findings_.push_back(f);
    printer_->item(no_json, [&](LineWriter& w) { w.line("{}", f.text()); });
  }
  void finish(const quillmere_dat::VerifyCounts& counts, const ManifestCheck* manifest) {
    printer_->end(
        [&](JsonWriter& j) {
          j.end_array().member("entries", counts.checked).member("damaged_count", counts.damaged);
          if (manifest) {
            j.key("manifest").begin_object();
            j.member("path", quillmere_dat::display(manifest->path())).member("matched", manifest->matched());
            j.key("differences").begin_array();
            for (const auto& f : findings_) {
              j.begin_object().member("path", f.path).member("problem", f.kind_name()).key("line");
              if (f.line) j.number(std::uint64_t{*f.line});
              else j.null();
              j.end_object();
            }
            j.end_array().end_object();
          }
          j.end_object();
        },
        [&](LineWriter& w) {
          if (!manifest) w.line("Verified {} entries: {} damaged", counts.checked, counts.damaged);
          else
            w.line("Verified {} entries: {} damaged; manifest: {} match, {} differences", counts.checked,
                   counts.damaged, manifest->matched(), manifest->differences());
        });
  }

 private:
  std::unique_ptr<ReportPrinter> printer_;
  bool namespaced_;
  std::vector<ManifestFinding> findings_;
};

}  // namespace

Result<void> run_verify(const VerifyArgs& args, std::FILE* out) {
  QM_TRY(auto provider, open_provider(args.path));
  std::optional<ManifestCheck> manifest;
  std::optional<Report> report;
  std::optional<Progress> progress;
  quillmere_dat::VerifyObserver observer{
      .start = [&](const quillmere_dat::EntryWalk& walk) -> Result<void> {
        if (args.manifest) {
          auto loaded = ManifestCheck::load(*args.manifest);
          if (!loaded) return std::unexpected(std::move(loaded).error());
          manifest.emplace(std::move(*loaded));
        }
        // Paths as hash writes them: a folder per namespace when there are several.
        if (manifest && walk.in_folders()) QM_TRY_VOID(walk.folders({}));
        report.emplace(out, args.json, provider.container().namespaced());
        progress.emplace("verify", walk.total());
        return {};
      },
      .damaged = [&](std::optional<std::string_view> ns, std::uint32_t id,
                     const std::string& message) { report->damaged(ns, id, message); },
      .advance = [&](std::uint64_t bytes) { progress->advance(bytes); },
      .checked = {},
  };
  if (args.manifest)
    observer.checked = [&](const quillmere_dat::WalkItem&, const std::string& path,
                           const quillmere_dat::DatResult<quillmere_dat::Sha256Digest>* digest) -> Result<void> {
      // A damaged entry is reported as such, not also as differing or missing.
      if (!digest) {
        manifest->skip(path);
        return {};
      }
      if (!*digest) return std::unexpected(Error::from(digest->error()));
      if (auto finding = manifest->check(path, **digest)) report->manifest(*finding);
      return {};
    };
  QM_TRY(const auto counts,
         quillmere_dat::verify_container(provider.container(), args.path, {.ns = args.ns, .select = args.select}, args.jobs, observer));
  if (manifest)
    for (const auto& f : manifest->missing()) report->manifest(f);
  progress.reset();
  report->finish(counts, manifest ? &*manifest : nullptr);
  std::string problem;
  if (counts.damaged != 0) problem = fmt::format("{} of {} entries are damaged", counts.damaged, counts.checked);
  if (manifest && manifest->differences() != 0)
    problem += fmt::format("{}{} differences from the manifest {}", problem.empty() ? "" : "; ", manifest->differences(),
                           quillmere_dat::quoted(*args.manifest));
  if (!problem.empty()) return std::unexpected(Error::msg(problem));
  return {};
}

}  // namespace dat_tool
