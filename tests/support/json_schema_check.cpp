/*
 * Builds the validator's command line from QM_SOURCE_DIR, with the schema path ending in
 * .schema.json and --lines last when asked, and passes `text` to run_program as the child's stdin.
 */
#include "json_schema_check.hpp"

#include <filesystem>
#include <vector>

#include "run_program.hpp"

namespace qm_test {

ToolRun validate_json(const std::string& schema, const std::string& text, bool lines) {
  const std::filesystem::path source = QM_SOURCE_DIR;
  std::vector<std::string> argv = {"/usr/bin/python3", (source / "tests/py/validate_json.py").string(),
                                   (source / "docs/schema" / (schema + ".schema.json")).string()};
  if (lines) argv.push_back("--lines");
  return run_program(argv, text);
}

}  // namespace qm_test
