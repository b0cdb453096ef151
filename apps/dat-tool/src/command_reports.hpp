#pragma once
// The reports of the commands whose documents the explorer serves, over containers, stores and
// indexes already open: the command opens what its arguments name and calls these with the
// printer it chose; the explorer calls them with a printer writing into its answer. One builder
// per document, so the two never differ.
#include "cli.hpp"
#include "cli_error.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_sql/search.hpp"
#include "quillmere_store/store.hpp"
#include "report_printer.hpp"

namespace dat_tool {

Result<void> meta_report(const quillmere_dat::Provider& provider, ReportPrinter& printer);
// args.path is only shown.
Result<void> info_report(const quillmere_dat::Provider& provider, const InfoArgs& args, ReportPrinter& printer);
Result<void> weenie_report(const quillmere_dat::Provider& provider, const WeenieArgs& args, ReportPrinter& printer);
// args.png must be unset: the picture is the caller's (landblock_picture).
Result<void> landblock_report(const quillmere_dat::Provider& provider, const LandblockArgs& args,
                              ReportPrinter& printer);
Result<void> search_report(const quillmere_sql::SearchIndex& index, const SearchArgs& args, ReportPrinter& printer);
Result<void> store_log_report(const quillmere_store::Store& store, ReportPrinter& printer);
Result<void> store_history_report(const quillmere_store::Store& store, const StoreHistoryArgs& args,
                                  ReportPrinter& printer);
// 0 when the containers hold the same entries, 1 when they differ. The paths are only shown; the
// progress line, on a terminal, only when `show_progress`.
Result<int> diff_report(const quillmere_dat::Provider& old_provider, const quillmere_dat::Provider& new_provider,
                        const DiffArgs& args, ReportPrinter& printer, bool show_progress);

}  // namespace dat_tool
