/*
 * Implements the two printers behind make_printer. TextPrinter passes each text form to a
 * LineWriter and ignores JSON forms. JsonPrinter writes each record at once as one compact JSON
 * line, builds the document in doc_ across begin, item and end, and prints it only in end. A
 * string sink takes the stream's place for make_document_printer.
 */
#include "report_printer.hpp"

#include "json_output.hpp"

namespace dat_tool {

namespace {

using quillmere_common::json::JsonWriter;

class TextPrinter final : public ReportPrinter {
 public:
  explicit TextPrinter(std::FILE* out) : lines_(out) {}
  void record(JsonForm, TextForm text) override { text(lines_); }
  void begin(JsonForm) override {}
  void item(JsonForm, TextForm text) override { text(lines_); }
  void end(JsonForm, TextForm text) override {
    text(lines_);
    lines_.flush();
  }

 private:
  LineWriter lines_;
};

// Writes to a stream, or into a string when `sink` is given.
class JsonPrinter final : public ReportPrinter {
 public:
  // document_ is built over doc_, which is declared before it, so the writer's target exists
  // first.
  explicit JsonPrinter(std::FILE* out) : out_(out), lines_(out), document_(doc_) {}
  explicit JsonPrinter(std::string& sink) : sink_(&sink), lines_(nullptr), document_(doc_) {}
  void record(JsonForm json, TextForm) override {
    record_.clear();
    JsonWriter w(record_, JsonWriter::Style::Compact);
    json(w);
    if (sink_) sink_->append(record_).push_back('\n');
    else lines_.raw_line(record_);
  }
  void begin(JsonForm json) override { json(document_); }
  void item(JsonForm json, TextForm) override { json(document_); }
  void end(JsonForm json, TextForm) override {
    json(document_);
    if (sink_) {
      sink_->append(doc_).push_back('\n');
      return;
    }
    // Lines already queued, such as records, are flushed first so they come before the document.
    lines_.flush();
    print_document(out_, doc_);
  }

 private:
  std::FILE* out_ = nullptr;
  std::string* sink_ = nullptr;
  LineWriter lines_;
  std::string record_, doc_;
  JsonWriter document_;
};

}  // namespace

std::unique_ptr<ReportPrinter> make_printer(OutputFormat format, std::FILE* out) {
  if (format == OutputFormat::Json) return std::make_unique<JsonPrinter>(out);
  return std::make_unique<TextPrinter>(out);
}

std::unique_ptr<ReportPrinter> make_document_printer(std::string& document) {
  return std::make_unique<JsonPrinter>(document);
}

}  // namespace dat_tool
