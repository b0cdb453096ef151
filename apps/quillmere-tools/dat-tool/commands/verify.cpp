// verify: prints the damaged entries the library's walk finds, and a summary.
#include <fmt/format.h>

#include "commands.hpp"
#include "json_output.hpp"
#include "line_writer.hpp"
#include "progress.hpp"
#include "provider.hpp"
#include "quillmere_dat/verify.hpp"

namespace dat_tool {

namespace {

// Damaged entries as they are found: a text line each, or the items of the JSON document's
// "damaged" array, held until the walk ends so a walk that fails prints no partial document.
class Report {
 public:
  // Text lines name the namespace only for archives; a DAT database's entries carry its
  // dataset's namespace in JSON alone.
  Report(std::FILE* out, bool json, bool archive) : out_(out), lines_(out), json_(json), archive_(archive), j_(doc_) {
    if (json_) j_.begin_object().key("damaged").begin_array();
  }
  void damaged(std::optional<std::string_view> ns, std::uint32_t id, const std::string& message) {
    if (!json_) {
      if (archive_) lines_.line("{}:{:08X}: {}", ns.value_or(""), id, message);
      else lines_.line("{:08X}: {}", id, message);
      return;
    }
    j_.begin_object().key("namespace");
    if (ns) j_.string(*ns);
    else j_.null();
    j_.id_members("id", id).member("message", message).end_object();
  }
  void finish(const quillmere_dat::VerifyCounts& counts) {
    if (!json_) {
      lines_.line("Verified {} entries: {} damaged", counts.checked, counts.damaged);
      return;
    }
    j_.end_array().member("entries", counts.checked).member("damaged_count", counts.damaged).end_object();
    print_document(out_, doc_);
  }

 private:
  std::FILE* out_;
  LineWriter lines_;
  bool json_;
  bool archive_;
  std::string doc_;
  JsonWriter j_;
};

}  // namespace

Result<void> run_verify(const VerifyArgs& args, std::FILE* out) {
  QM_TRY(auto provider, Provider::open(args.path));
  std::optional<Report> report;
  std::optional<Progress> progress;
  const quillmere_dat::VerifyObserver observer{
      .start =
          [&](std::uint64_t total) {
            report.emplace(out, args.json, provider.qma() != nullptr);
            progress.emplace("verify", total);
          },
      .damaged = [&](std::optional<std::string_view> ns, std::uint32_t id,
                     const std::string& message) { report->damaged(ns, id, message); },
      .advance = [&](std::uint64_t bytes) { progress->advance(bytes); },
  };
  QM_TRY(const auto counts,
         quillmere_dat::verify_container(provider, args.path, args.ns, args.select, args.jobs, observer));
  progress.reset();
  report->finish(counts);
  if (counts.damaged != 0)
    return std::unexpected(Error::msg(fmt::format("{} of {} entries are damaged", counts.damaged, counts.checked)));
  return {};
}

}  // namespace dat_tool
