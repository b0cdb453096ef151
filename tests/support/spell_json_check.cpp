/*
 * Computes, independently of the tool's export code, the expectation lines a Python checker
 * compares against a spell export document, and runs that checker. export_expectations filters a
 * table's spells by school and category and writes one line per selected field. run_py_script
 * finds the interpreter once and runs a script through the shell, with its output captured in a
 * temporary file. check_spell_document writes the document and the expectations beside it before
 * calling run_py_script.
 */
#include "spell_json_check.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/wait.h>

#include "run_tool.hpp"

namespace qm_test {

namespace st = quillmere_records::spell_table;

namespace {

std::string hex(std::string_view bytes) {
  // Each byte becomes two lowercase digits, high nibble first. For example, 0xA4 gives "a4".
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote closes the quoted word, adds an escaped quote and reopens. For example, it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void member(std::ostringstream& out, const st::SpellBase& s, const std::string& key) {
  char bits[16];
  auto u = [&](std::uint32_t v) { out << "uint " << key << ' ' << v << '\n'; };
  auto f = [&](float v) {
    // The float's bit pattern is printed as eight hex digits, so the comparison is exact rather
    // than rounded.
    std::snprintf(bits, sizeof bits, "%08x", std::bit_cast<std::uint32_t>(v));
    out << "f32 " << key << ' ' << bits << '\n';
  };
  if (key == "name") out << "str name " << hex(s.name) << '\n';
  else if (key == "description") out << "str description " << hex(s.description) << '\n';
  else if (key == "school") u(s.school);
  else if (key == "category") u(s.category);
  else if (key == "bitfield") u(s.bitfield);
  else if (key == "base_mana") u(s.base_mana);
  else if (key == "base_range_constant") f(s.base_range_constant);
  else if (key == "base_range_mod") f(s.base_range_mod);
  else if (key == "power") u(s.power);
  else if (key == "mana_mod") u(s.mana_mod);
  else if (key == "formula_version") u(s.formula_version);
  else if (key == "raw_components") {
    out << "arr raw_components ";
    for (std::size_t i = 0; i < s.raw_components.size(); ++i) out << (i ? "," : "") << s.raw_components[i];
    out << '\n';
  } else {
    // Keys this function does not know still produce a line, so the checker sees the requested
    // field order in full.
    out << "unknown-field " << key << " -\n";
  }
}

}  // namespace

std::string export_expectations(const st::SpellTable& table, const ExpectedExport& sel) {
  std::ostringstream out;
  out << "fileId " << table.id << '\n';
  out << "fields ";
  for (std::size_t i = 0; i < sel.field_keys.size(); ++i) out << (i ? "," : "") << sel.field_keys[i];
  out << '\n';
  // The std::map orders the kept spells by ID, so output is ascending whatever order table.spells
  // iterates in. An empty selection list means no filtering on that attribute.
  std::map<std::uint32_t, const st::SpellBase*> kept;
  for (const auto& [id, s] : table.spells) {
    if (!sel.school_numbers.empty() &&
        std::find(sel.school_numbers.begin(), sel.school_numbers.end(), s.school) == sel.school_numbers.end())
      continue;
    if (!sel.categories.empty() &&
        std::find(sel.categories.begin(), sel.categories.end(), s.category) == sel.categories.end())
      continue;
    kept[id] = &s;
  }
  for (const auto& [id, s] : kept) {
    out << "spell " << id << '\n';
    for (const auto& key : sel.field_keys) member(out, *s, key);
  }
  return out.str();
}

namespace {

// The interpreter behind python3, found once: launchers such as version-manager shims cost
// much of a second per start.
const std::string& python_executable() {
  // The static initializer runs on the first call only. Later calls reuse the path, or the empty
  // string that marks python3 as absent.
  static const std::string exe = [] {
    std::string out;
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) return out;
    if (FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // If python3 exists but printed nothing, the plain command name is used so it can still run.
    return out.empty() ? std::string("python3") : out;
  }();
  return exe;
}

}  // namespace

bool have_python3() { return !python_executable().empty(); }

std::string py_script_dir() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "py").string();
}

PyCheck run_py_script(const std::string& script, const std::vector<std::string>& args) {
  PyCheck r;
  // When python3 is absent, `ran` stays false and status stays -1.
  if (!have_python3()) return r;
  TempDir dir;
  const auto out_path = dir / "out.txt";
  std::string cmd = shell_quote(python_executable()) + " " + shell_quote(py_script_dir() + "/" + script);
  // Appended piece by piece: `" " + string` at -O3 makes g++ 12 warn of an overlap (-Wrestrict)
  // that cannot happen.
  for (const auto& a : args) {
    cmd += ' ';
    cmd += shell_quote(a);
  }
  cmd += " >";
  cmd += shell_quote(out_path.string());
  // Standard output and standard error both go to the file, so the output holds the problems
  // whatever stream reported them.
  cmd += " 2>&1";
  const int raw = std::system(cmd.c_str());
  r.ran = true;
  // A run killed by a signal, or not ended normally, gets status 128.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
  r.output = slurp(out_path);
  return r;
}

PyCheck check_spell_document(const std::string& document, const std::string& expectations) {
  if (!have_python3()) return {};
  TempDir dir;
  const auto doc = dir / "doc.json", exp = dir / "expect.txt";
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // the script reads the file.
  std::ofstream(doc, std::ios::binary) << document;
  std::ofstream(exp, std::ios::binary) << expectations;
  // `dir` is removed only after run_py_script has read the output, because its destructor runs on
  // return.
  return run_py_script("check_spell_export.py", {doc.string(), exp.string()});
}

}  // namespace qm_test
