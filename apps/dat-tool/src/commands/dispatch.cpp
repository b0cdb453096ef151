/*
 * Routes a parsed command to its run function and turns the outcome into a process status. Each
 * alternative of the Commands variant is matched by one lambda in an Overloaded set given to
 * std::visit. Every run function except run_diff reports only success or an error, so status_zero
 * maps success to 0 and passes the error on. failure_status gives the status to use when a run
 * fails.
 */
#include "commands.hpp"

namespace dat_tool {

namespace {
// Overloaded inherits each lambda's call operator, so one object answers std::visit for every
// alternative; aggregate initialisation with class template argument deduction builds it straight
// from the lambda list.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The error is moved out rather than copied; a success carries no value to keep, so it becomes
// status 0.
Result<int> status_zero(Result<void> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return 0;
}
}  // namespace

Result<int> run_command(const Commands& command, std::FILE* out) {
  return std::visit(
      Overloaded{
          [&](const MetaArgs& a) { return status_zero(run_meta(a, out)); },
          [&](const ListArgs& a) { return status_zero(run_list(a, out)); },
          [&](const InfoArgs& a) { return status_zero(run_info(a, out)); },
          [&](const ExportArgs& a) { return status_zero(run_export(a, out)); },
          [&](const SpellExportArgs& a) { return status_zero(run_spell_export(a, out)); },
          [&](const ExtractArgs& a) { return status_zero(run_extract(a, out)); },
          [&](const WeenieArgs& a) { return status_zero(run_weenie(a, out)); },
          [&](const WeenieFindArgs& a) { return status_zero(run_weenie_find(a, out)); },
          [&](const LandblockArgs& a) { return status_zero(run_landblock(a, out)); },
          [&](const MapArgs& a) { return status_zero(run_map(a, out)); },
          [&](const QmaPackArgs& a) { return status_zero(run_qma_pack(a, out)); },
          [&](const UnpackArgs& a) { return status_zero(run_unpack(a, out)); },
          [&](const VerifyArgs& a) { return status_zero(run_verify(a, out)); },
          [&](const HashArgs& a) { return status_zero(run_hash(a, out)); },
          [&](const DiffArgs& a) { return run_diff(a, out); },
          [&](const MountArgs& a) { return status_zero(run_mount(a, out)); },
          [&](const StoreInitArgs& a) { return status_zero(run_store_init(a, out)); },
          [&](const StoreAddArgs& a) { return status_zero(run_store_add(a, out)); },
          [&](const StoreLogArgs& a) { return status_zero(run_store_log(a, out)); },
          [&](const StoreHistoryArgs& a) { return status_zero(run_store_history(a, out)); },
          [&](const StoreCheckoutArgs& a) { return status_zero(run_store_checkout(a, out)); },
          [&](const StoreVerifyArgs& a) { return status_zero(run_store_verify(a, out)); },
          [&](const SqlArgs& a) { return status_zero(run_sql(a, out)); },
          [&](const SearchArgs& a) { return status_zero(run_search(a, out)); },
          [&](const ServeArgs& a) { return status_zero(run_serve(a, out)); },
      },
      command);
}

// A failed diff gives 2 and a failure of any other command gives 1.
int failure_status(const Commands& command) { return std::holds_alternative<DiffArgs>(command) ? 2 : 1; }

}  // namespace dat_tool
