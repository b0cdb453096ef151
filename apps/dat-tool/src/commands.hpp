#pragma once
// One function per subcommand; each writes its report to `out` and returns success or one error.
// diff alone ends with a status of its own choosing, as diff(1) does.
#include <cstdio>

#include "cli.hpp"
#include "cli_error.hpp"

namespace dat_tool {

Result<void> run_meta(const MetaArgs& args, std::FILE* out);
Result<void> run_list(const ListArgs& args, std::FILE* out);
Result<void> run_info(const InfoArgs& args, std::FILE* out);
Result<void> run_export(const ExportArgs& args, std::FILE* out);
Result<void> run_spell_export(const SpellExportArgs& args, std::FILE* out);
Result<void> run_extract(const ExtractArgs& args, std::FILE* out);
Result<void> run_weenie(const WeenieArgs& args, std::FILE* out);
Result<void> run_weenie_find(const WeenieFindArgs& args, std::FILE* out);
Result<void> run_landblock(const LandblockArgs& args, std::FILE* out);
Result<void> run_map(const MapArgs& args, std::FILE* out);
Result<void> run_sql(const SqlArgs& args, std::FILE* out);
Result<void> run_search(const SearchArgs& args, std::FILE* out);
Result<void> run_qma_pack(const QmaPackArgs& args, std::FILE* out);
Result<void> run_unpack(const UnpackArgs& args, std::FILE* out);
Result<void> run_verify(const VerifyArgs& args, std::FILE* out);
Result<void> run_hash(const HashArgs& args, std::FILE* out);
// 0 when the containers hold the same entries, 1 when they differ.
Result<int> run_diff(const DiffArgs& args, std::FILE* out);
Result<void> run_mount(const MountArgs& args, std::FILE* out);
Result<void> run_store_init(const StoreInitArgs& args, std::FILE* out);
Result<void> run_store_add(const StoreAddArgs& args, std::FILE* out);
Result<void> run_store_log(const StoreLogArgs& args, std::FILE* out);
Result<void> run_store_history(const StoreHistoryArgs& args, std::FILE* out);
Result<void> run_store_checkout(const StoreCheckoutArgs& args, std::FILE* out);
Result<void> run_store_verify(const StoreVerifyArgs& args, std::FILE* out);
Result<void> run_serve(const ServeArgs& args, std::FILE* out);

// The exit status of a command that did not fail: 0, or what diff chose.
Result<int> run_command(const Commands& command, std::FILE* out);
// The exit status of a command that failed: 1, or 2 for diff (1 there means "different").
int failure_status(const Commands& command);

}  // namespace dat_tool
