#pragma once
// The one place a command's output format is chosen. A command hands its report over in pieces,
// each in both of its forms: the text lines the tool prints, and the JSON its documents give. The
// printer made for the run renders one: text as it comes; a JSON document whole at the end, so a
// run that fails prints none; JSON Lines record by record. Another format is another printer.
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "line_writer.hpp"
#include "quillmere_common/json.hpp"

namespace dat_tool {

// A callable borrowed for one call: no allocation, unlike std::function, for a form given per
// record of a long listing.
template <class Arg>
class FormRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FormRef>)
  FormRef(F&& f)  // NOLINT(google-explicit-constructor): forms are passed as lambdas
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Arg& a) { (*static_cast<std::remove_reference_t<F>*>(o))(a); }) {}
  void operator()(Arg& a) const { call_(object_, a); }

 private:
  void* object_;
  void (*call_)(void*, Arg&);
};

using JsonForm = FormRef<quillmere_common::json::JsonWriter>;
using TextForm = FormRef<LineWriter>;
inline constexpr auto no_json = [](quillmere_common::json::JsonWriter&) {};
inline constexpr auto no_text = [](LineWriter&) {};

enum class OutputFormat { Text, Json };

class ReportPrinter {
 public:
  virtual ~ReportPrinter() = default;
  // One record of a listing, written at once: text lines, or one JSON Lines record (the form
  // writes the record's object).
  virtual void record(JsonForm json, TextForm text) = 0;
  // The document's opening (the form writes its first members and opens what items go into).
  virtual void begin(JsonForm json) = 0;
  // A piece of the document in order: its text lines are written at once.
  virtual void item(JsonForm json, TextForm text) = 0;
  // The document's close and the text's last lines; the JSON document is written now.
  virtual void end(JsonForm json, TextForm text) = 0;
  // A whole document at once.
  void document(JsonForm json, TextForm text) {
    begin(no_json);
    end(json, text);
  }
};

std::unique_ptr<ReportPrinter> make_printer(OutputFormat format, std::FILE* out);
// The JSON printer writing into `document` instead of a stream: what a server answers is then the
// very document --json prints (records as JSON Lines, a document followed by its line feed).
std::unique_ptr<ReportPrinter> make_document_printer(std::string& document);
inline std::unique_ptr<ReportPrinter> make_printer(bool json, std::FILE* out) {
  return make_printer(json ? OutputFormat::Json : OutputFormat::Text, out);
}

}  // namespace dat_tool
