// The explorer: its router answered in-process (no sockets) and the built dat-tool serve over
// real HTTP on 127.0.0.1. Every API document is the command's own --json output byte for byte and
// passes its schema under an independent validator; refusals carry the right status and leave
// the server answering.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "json_schema_check.hpp"
#include "landscape.hpp"
#include "records_builder.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "sample_parts.hpp"
#include "serve/explorer.hpp"
#include "serve/http_message.hpp"

namespace {

namespace fs = std::filesystem;
namespace serve = dat_tool::serve;
using serve::Explorer;
using serve::Response;
using qm_test::run_tool;
using qm_test::TempDir;

// The sample, its patched copy, a world, a cell database, a database with damaged entries, an archive with a
// payload large enough to be streamed, the sample as a database sql wrote, and a store of the
// sample's two versions: served in this order, the store's versions last (7 and 8).
struct Sample {
  TempDir dir;
  std::vector<fs::path> paths;
  std::uint32_t broken_id = 0x01000007;  // a compressed stream cut short
  Sample() {
    qm_sample::write_portal(dir / "portal.dat");
    qm_sample::write_extras(dir.path());
    qm_sample::write_world(dir / "world.dat");
    qm_test::write_payload_edge_dat(dir / "broken.dat");
    qm_test::write_archive_fixture(dir / "big.qma", {{"eor/portal", 0x06000009, 6, 0, qm_test::noise(3 << 20, 7)}}, true);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"store", "init", "versions"},
             {"store", "add", "versions", "portal.dat", "--label", "v1"},
             {"store", "add", "versions", "portal-patch.dat", "--label", "v2"},
             {"sql", "portal.dat", "-o", "portal.sqlite"}})
      if (run_tool(args, dir.path()).status != 0) throw std::runtime_error("store setup failed");
    for (const char* name : {"portal.dat", "portal-patch.dat", "world.dat", "cell.dat", "broken.dat", "big.qma", "portal.sqlite", "versions"})
      paths.push_back(dir / name);
  }
  std::string path(const char* name) const { return (dir / name).string(); }
};

const Sample& sample() {
  static const Sample s;
  return s;
}

const Explorer& explorer() {
  static const auto e = [] {
    auto opened = Explorer::open(sample().paths, 2);
    if (!opened) throw std::runtime_error(opened.error().message());
    (*opened)->allow_hosts({"127.0.0.1:8642", "localhost:8642"});
    return std::move(*opened);
  }();
  return *e;
}

Response get(const std::string& target, std::string method = "GET", std::string host = "127.0.0.1:8642") {
  return explorer().handle(serve::Request{std::move(method), target, std::move(host)});
}

std::string header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

std::string body_of(const Response& r) {
  if (!r.stream) return r.body;
  std::string out;
  r.stream->write([&](std::span<const std::uint8_t> piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  return out;
}

// An API document and the command whose --json output it is; the schema it is checked against.
struct DocumentCase {
  std::string target;
  std::vector<std::string> command;  // run in the sample's folder; {} for the explorer's own documents
  std::string schema;                // "" when the document has none (spell-export's, payloads)
};

std::vector<DocumentCase> document_cases() {
  const auto& s = sample();
  const std::string broken = fmt::format("0x{:08X}", s.broken_id);
  return {
      {"/api/containers/0/meta", {"meta", s.path("portal.dat"), "--json"}, "meta"},
      {"/api/containers/3/meta", {"meta", s.path("cell.dat"), "--json"}, "meta"},
      {"/api/containers/5/meta", {"meta", s.path("big.qma"), "--json"}, "meta"},
      {"/api/containers/7/meta", {"meta", s.path("versions") + "@v1", "--json"}, "meta"},
      {"/api/containers/0/entries/0x06000001", {"info", s.path("portal.dat"), "0x06000001", "--json"}, "info"},
      {"/api/containers/5/entries/0x06000009?namespace=eor/portal",
       {"info", s.path("big.qma"), "0x06000009", "--namespace", "eor/portal", "--json"}, "info"},
      {"/api/containers/0/weenie/0x0E100001", {"weenie", s.path("portal.dat"), "0x0E100001", "--json"}, "weenie"},
      {"/api/containers/3/landblock/0x3A5F0000", {"landblock", s.path("cell.dat"), "0x3A5F0000", "--json"}, "landblock"},
      {"/api/containers/0/spells", {"spell-export", s.path("portal.dat")}, ""},
      {"/api/containers/1/spells?preset=minimal", {"spell-export", s.path("portal-patch.dat"), "--preset", "minimal"}, ""},
      {"/api/containers/0/search?q=bolt", {"search", s.path("portal.dat"), "bolt", "--json"}, "search"},
      {"/api/containers/0/search?q=frost+OR+%22heal+self%22&kind=spell&limit=3",
       {"search", s.path("portal.dat"), "frost OR \"heal self\"", "--kind", "spell", "--limit", "3", "--json"}, "search"},
      {"/api/diff?old=0&new=1", {"diff", s.path("portal.dat"), s.path("portal-patch.dat"), "--records", "--json"}, "diff"},
      {"/api/diff?old=0&new=1&records=0&type=0E",
       {"diff", s.path("portal.dat"), s.path("portal-patch.dat"), "--type", "0E", "--json"}, "diff"},
      {"/api/containers/6/search?q=frost+OR+lantern",
       {"search", s.path("portal.sqlite"), "frost OR lantern", "--json"}, "search"},
      {"/api/diff?old=7&new=8",
       {"diff", s.path("versions") + "@v1", s.path("versions") + "@v2", "--records", "--json"}, "diff"},
      {"/api/stores/0/log", {"store", "log", s.path("versions"), "--json"}, "store-log"},
      {"/api/stores/0/history/0x0E00000E", {"store", "history", s.path("versions"), "0x0E00000E", "--json"}, "store-history"},
      {"/api/containers/0/entries/0x06000001/payload", {"export", s.path("portal.dat"), "0x06000001", "-o", "-"}, ""},
      {"/api/containers/5/entries/0x06000009/payload?namespace=eor/portal",
       {"export", s.path("big.qma"), "0x06000009", "--namespace", "eor/portal", "-o", "-"}, ""},
      {"/api/containers/0/entries/0x0A000001/native", {"extract", s.path("portal.dat"), "0x0A000001", "-o", "-"}, ""},
      {"/api/containers/0/entries/0x06000001/native", {"extract", s.path("portal.dat"), "0x06000001", "-o", "-"}, ""},
      {"/api/containers/4/meta", {"meta", s.path("broken.dat"), "--json"}, "meta"},
      {"/api/containers", {}, "serve-containers"},
      {"/api/containers/0/entries?offset=5&limit=7&type=01,06", {}, "serve-entries"},
      {"/api/containers/2/map", {}, "serve-map"},
      {"/api/containers/0/entries/0x0E00000E/record", {}, "serve-record"},
      {"/api/containers/4/entries/" + broken + "/record", {}, "serve-record"},
      {"/api/containers/9/meta", {}, "serve-error"},
  };
}

// Each document against its command and schema: `fetch` answers a target with status and body.
void check_documents(const std::function<std::pair<int, std::string>(const std::string&)>& fetch) {
  for (const auto& c : document_cases()) {
    SCOPED_TRACE(c.target);
    const auto [status, body] = fetch(c.target);
    if (!c.command.empty()) {
      const auto cli = run_tool(c.command, sample().dir.path());
      ASSERT_LE(cli.status, 1) << cli.err;  // diff says 1 for "different"
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, cli.out);
    }
    if (!c.schema.empty()) {
      const auto v = qm_test::validate_json(c.schema, body);
      EXPECT_EQ(v.status, 0) << v.out << v.err << body;
    }
  }
}

TEST(ServeRouter, EveryApiDocumentIsTheCommandsJsonOutputAndPassesItsSchema) {
  check_documents([](const std::string& target) {
    const auto r = get(target);
    return std::pair{r.status, body_of(r)};
  });
}

TEST(ServeRouter, EntryPagesTogetherAreListsRecordsAndTheFacetsCountWhatTheOtherFiltersSelect) {
  const auto& s = sample();
  for (const auto& [query, list_args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"", {}},
           {"&type=06,0A", {"--type", "06,0A"}},
           {"&ids=0x01000000-0x06FFFFFF", {"--ids", "0x01000000-0x06FFFFFF"}},
           {"&ids=0x0E000000-0x0EFFFFFF&type=0E", {"--ids", "0x0E000000-0x0EFFFFFF", "--type", "0E"}}}) {
    SCOPED_TRACE(query);
    std::vector<std::string> args = {"list", s.path("portal.dat"), "--json"};
    args.insert(args.end(), list_args.begin(), list_args.end());
    const auto listed = run_tool(args, s.dir.path());
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The pages' entries, one compact record a line as list writes them, through jq.
    std::string paged;
    for (int offset = 0;; offset += 4) {
      const auto r = get(fmt::format("/api/containers/0/entries?offset={}&limit=4{}", offset, query));
      ASSERT_EQ(r.status, 200) << r.body;
      const auto lines = qm_test::run_program({"jq", "-c", ".entries[]"}, r.body);
      if (lines.out.empty()) break;
      paged += lines.out;
      const auto total = qm_test::run_program({"jq", ".total"}, r.body).out;
      EXPECT_EQ(std::stoul(total), static_cast<unsigned long>(std::count(listed.out.begin(), listed.out.end(), '\n')));
    }
    EXPECT_EQ(paged, listed.out);
    EXPECT_EQ(qm_test::validate_json("list", paged, true).status, 0);
  }
  // A type facet counts the entries of that type the ID range selects, whatever type is chosen.
  const auto r = get("/api/containers/0/entries?ids=0x06000000-0x0AFFFFFF&type=0A&limit=1");
  const auto facets = qm_test::run_program({"jq", "-c", "[.types[] | [.type, .entries]]"}, r.body).out;
  const auto textures = run_tool({"list", s.path("portal.dat"), "--ids", "0x06000000-0x0AFFFFFF", "--json"}).out;
  std::map<int, int> counted;
  std::istringstream lines(textures);
  for (std::string line; std::getline(lines, line);)
    ++counted[std::stoi(qm_test::run_program({"jq", ".type"}, line).out)];
  std::string expected = "[";
  for (const auto& [type, n] : counted) expected += fmt::format("{}[{},{}]", expected.size() > 1 ? "," : "", type, n);
  EXPECT_EQ(facets, expected + "]\n");
}

struct RefusalCase {
  std::string method, target, host;
  int status;
  std::string says;  // part of the body
};

TEST(ServeRouter, RefusesWhatItMustWithTheStatusAndMessageOfTheCommandLine) {
  const std::string broken = fmt::format("0x{:08X}", sample().broken_id);
  const auto export_error = run_tool({"export", sample().path("broken.dat"), broken, "-o", "-"});
  ASSERT_EQ(export_error.status, 1);
  const std::string tool_message = export_error.err.substr(0, export_error.err.find('\n'));
  const std::vector<RefusalCase> cases = {
      {"GET", "/api/containers", "evil.example", 403, "is not the address served"},
      {"GET", "/api/containers", "127.0.0.1:8643", 403, "is not the address served"},
      {"GET", "/api/containers", "", 403, "is not the address served"},
      {"POST", "/api/containers", "127.0.0.1:8642", 405, "GET and HEAD only"},
      {"DELETE", "/", "127.0.0.1:8642", 405, "GET and HEAD only"},
      {"OPTIONS", "/", "127.0.0.1:8642", 405, "GET and HEAD only"},
      {"GET", "/assets/../../etc/passwd", "127.0.0.1:8642", 400, "'..' is refused"},
      {"GET", "/assets/%2e%2e/x", "127.0.0.1:8642", 400, "'..' is refused"},
      {"GET", "/assets/a%2fb", "127.0.0.1:8642", 400, "is refused"},
      {"GET", "/api/containers/0/entries/%zz", "127.0.0.1:8642", 400, "Malformed escape"},
      {"GET", "/api/containers/0/entries?ids=%00", "127.0.0.1:8642", 400, "NUL"},
      {"GET", "relative", "127.0.0.1:8642", 400, "not a path"},
      {"GET", "/api/containers/0/entries?ids=1-", "127.0.0.1:8642", 400, "'1-' is not an ID or a range of IDs"},
      {"GET", "/api/containers/0/entries?ids=9-1", "127.0.0.1:8642", 400, "is not an ID or a range of IDs"},
      {"GET", "/api/containers/0/entries?type=xyz", "127.0.0.1:8642", 400, "'xyz' is not a type code"},
      {"GET", "/api/containers/0/entries?limit=0", "127.0.0.1:8642", 400, "page size"},
      {"GET", "/api/containers/0/entries?limit=1001", "127.0.0.1:8642", 400, "page size"},
      {"GET", "/api/containers/0/entries?offset=-1", "127.0.0.1:8642", 400, "not an offset"},
      {"GET", "/api/containers/5/entries?namespace=eor/nope", "127.0.0.1:8642", 404, "Namespace eor/nope not found"},
      {"GET", "/api/containers/0/entries/0xZZ", "127.0.0.1:8642", 400, "Error: invalid digit found in string"},
      {"GET", "/api/containers/0/weenie/12x", "127.0.0.1:8642", 400, "Error: invalid digit found in string"},
      {"GET", "/api/containers/0/entries/0x06FFFFFF", "127.0.0.1:8642", 404, "\"found\": false"},
      {"GET", "/api/containers/0/entries/0x06FFFFFF/payload", "127.0.0.1:8642", 404, "06FFFFFF"},
      {"GET", "/api/containers/3/landblock/0x12340000", "127.0.0.1:8642", 404, "File ID 1234FFFF not found"},
      {"GET", "/api/containers/0/search", "127.0.0.1:8642", 400, "No search query"},
      {"GET", "/api/containers/0/search?q=%22open", "127.0.0.1:8642", 400, "is not a search query"},
      {"GET", "/api/containers/0/search?q=bolt&limit=0", "127.0.0.1:8642", 400, "not a limit"},
      {"GET", "/api/containers/0/spells?preset=nope", "127.0.0.1:8642", 400, "invalid field preset nope"},
      {"GET", "/api/containers/0/map", "127.0.0.1:8642", 404, "No terrain records"},
      {"GET", "/api/containers/2/map/7/0/0", "127.0.0.1:8642", 400, "max_zoom"},
      {"GET", "/api/containers/2/map/0/5/0", "127.0.0.1:8642", 404, "No such tile"},
      {"GET", "/api/containers/2/landblock/0x40200000/picture?scale=65", "127.0.0.1:8642", 400, "scale"},
      {"GET", "/api/diff?old=0", "127.0.0.1:8642", 400, "old= and new="},
      {"GET", "/api/diff?old=0&new=99", "127.0.0.1:8642", 404, "No such served container"},
      {"GET", "/api/diff?old=0&new=6", "127.0.0.1:8642", 400, "only searched, not compared"},
      {"GET", "/api/diff?old=5&new=5&namespace=eor/nope", "127.0.0.1:8642", 404, "Namespace eor/nope not found in"},
      {"GET", "/api/containers/6/meta", "127.0.0.1:8642", 404, "only its search is served"},
      {"GET", "/api/stores/0/history/0x7FFFFFFF", "127.0.0.1:8642", 404, "No version in store"},
      {"GET", "/api/stores/1/log", "127.0.0.1:8642", 404, "No store"},
      {"GET", "/api/containers/x/meta", "127.0.0.1:8642", 404, "No container 'x'"},
      {"GET", "/api/nope", "127.0.0.1:8642", 404, "No such API route"},
      {"GET", "/nope", "127.0.0.1:8642", 404, "No such page"},
      {"GET", "/assets/nope.js", "127.0.0.1:8642", 404, "No asset"},
      {"GET", "/api/containers/4/entries/" + broken + "/payload", "127.0.0.1:8642", 500, tool_message},
      {"GET", "/api/containers/4/entries/" + broken + "/native", "127.0.0.1:8642", 500, tool_message},
      {"GET", "/api/containers/2/landblock/0x40200000/picture?scale=0", "127.0.0.1:8642", 400,
       "'0' is not a scale from 1 to 64"},
      {"GET", "/api/containers/0/search?q=bolt&limit=1000001", "127.0.0.1:8642", 400,
       "'1000001' is not a limit from 1 to 1000000"},
      {"GET", "/api/containers/6/search/more", "127.0.0.1:8642", 404, "only its search is served"},
      {"GET", "/api/diff?old=6&new=0", "127.0.0.1:8642", 400, "only searched, not compared"},
      {"GET", "/api/stores/x/log", "127.0.0.1:8642", 404, "No store 'x' is served"},
      {"GET", "/api/stores/0/log/more", "127.0.0.1:8642", 404, "No such API route"},
      {"GET", "/api/stores/0/nope", "127.0.0.1:8642", 404, "No such API route"},
      {"GET", "/api/stores/0/history/1/2", "127.0.0.1:8642", 404, "No such API route"},
      {"GET", "/api/stores/0/history/zz", "127.0.0.1:8642", 400, "Error: invalid digit found in string"},
      {"GET", "/api/containers/5/spells?namespace=eor/nope", "127.0.0.1:8642", 404, "File ID 0E00000E not found"},
      {"GET", "/api/containers/5/landblock/0x12340000/picture?namespace=eor/portal", "127.0.0.1:8642", 404,
       "File ID 1234FFFF not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host);
    const auto r = get(c.target, c.method, c.host);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    if (c.status != 404 || r.body.find("\"found\"") == std::string::npos) {
      const auto v = qm_test::validate_json("serve-error", r.body);
      EXPECT_EQ(v.status, 0) << v.out << r.body;
    }
  }
  // Every other page of the damaged container still answers.
  EXPECT_EQ(get("/api/containers/4/meta").status, 200);
  EXPECT_EQ(get("/api/containers/4/entries").status, 200);
}

TEST(ServeRouter, PagesAndAssetsComeFromTheProgramWithTheSecurityHeaders) {
  const struct {
    std::string target, type, says;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/assets/app.js\" defer></script>"},
      {"/entries?c=0", "text/html; charset=utf-8", "dat-tool explorer"},
      {"/entry", "text/html; charset=utf-8", "dat-tool explorer"},
      {"/map", "text/html; charset=utf-8", "dat-tool explorer"},
      {"/search", "text/html; charset=utf-8", "dat-tool explorer"},
      {"/diff", "text/html; charset=utf-8", "dat-tool explorer"},
      {"/history", "text/html; charset=utf-8", "dat-tool explorer"},
      {"/assets/app.js", "text/javascript; charset=utf-8", "textContent"},
      {"/assets/app.css", "text/css; charset=utf-8", "--accent"},
      {"/assets/leaflet.js", "text/javascript; charset=utf-8", "Leaflet"},
      {"/assets/leaflet.css", "text/css; charset=utf-8", ".leaflet-container"},
      {"/assets/images/layers.png", "image/png", "\x89PNG"},
      {"/assets/index.html", "text/html; charset=utf-8", "dat-tool explorer"},
      {"/api/containers/2/map/0/0/0", "image/png", "\x89PNG"},
      {"/api/containers/2/landblock/0x40200000/picture", "image/png", "\x89PNG"},
      {"/api/containers/0/entries/0x06000001/head", "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (const char* method : {"GET", "HEAD"}) {
      const auto r = get(c.target, method);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.content_type, c.type);
      EXPECT_NE(r.body.find(c.says), std::string::npos);
      EXPECT_EQ(header(r, "Content-Security-Policy"),
                "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self'; "
                "script-src 'self'; connect-src 'self'; frame-ancestors 'none'");
      EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
      for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("Access-Control")) << name;
    }
  }
  // No inline script or style in the page: the policy allows none.
  const auto page = get("/").body;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  // The head is the payload's first 256 bytes.
  const auto payload = get("/api/containers/0/entries/0x06000001/payload").body;
  EXPECT_EQ(get("/api/containers/0/entries/0x06000001/head").body, payload.substr(0, 256));
}

// Containers the sample lacks, served by an explorer given no Host list (any Host is answered):
// a terrain record cut short, a texture whose header is damaged, a dataset with no namespace, an
// archive of two namespaces (each entries page being that namespace's list) and a world of one
// landblock.
TEST(ServeRouter, AnswersOddContainersAsTheirCommandsDo) {
  TempDir dir;
  qm_test::DatBuilder(256, 2).add(0x1234FFFF, {1, 2, 3}).write(dir / "cell.dat");
  qm_test::DatBuilder(1024, 1).add(0x06000001, {1, 2}).write(dir / "textures.dat");
  qm_test::DatBuilder(1024, 3).add(0x01000001, {1, 2}).write(dir / "other.dat");
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  qm_test::DatBuilder(256, 2)
      .add(0x4020FFFF, qm_test::cell_landblock_payload(qm_test::Landscape().terrain(0x4020, false)))
      .write(dir / "one.dat");
  const std::vector<fs::path> paths = {dir / "cell.dat", dir / "textures.dat", dir / "other.dat", dir / "two.qma",
                                       dir / "one.dat"};
  auto opened = Explorer::open(paths, 1);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto answer = [&](const std::string& target) {
    return (*opened)->handle(serve::Request{"GET", target, "anything.example"});
  };
  const auto first_error_line = [&](const std::vector<std::string>& args) {
    const auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    return r.err.substr(0, r.err.find('\n'));
  };
  const struct {
    std::string target;
    int status;
    std::string says;
  } cases[] = {
      {"/api/containers", 200, "\"containers\""},
      {"/api/containers/0/landblock/0x12340000/picture", 500,
       first_error_line({"landblock", "cell.dat", "0x12340000", "--png", "x.png"})},
      {"/api/containers/1/entries/0x06000001/native", 500, first_error_line({"extract", "textures.dat", "0x06000001", "-o", "-"})},
      {"/api/containers/2/entries?namespace=eor/portal", 404,
       fmt::format("Namespace eor/portal not found in {}", (dir / "other.dat").string())},
      {"/api/containers/3/entries?namespace=eor/nope", 404, "Namespace eor/nope not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = answer(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  // One landblock: the map zooms in as far as the explorer goes, to one tile at the deepest.
  const auto map = answer("/api/containers/4/map");
  ASSERT_EQ(map.status, 200) << map.body;
  EXPECT_EQ(qm_test::validate_json("serve-map", map.body).status, 0) << map.body;
  EXPECT_EQ(qm_test::run_program({"jq", "-c", "[.landblocks, .max_zoom]"}, map.body).out, "[1,6]\n");
  const auto tile = answer("/api/containers/4/map/6/0/0");
  EXPECT_EQ(tile.status, 200);
  EXPECT_EQ(tile.content_type, "image/png");
  EXPECT_EQ(answer("/api/containers/4/map/7/0/0").status, 400);
  // A dataset without a namespace lists its entries with none, as list does.
  const auto other = run_tool({"list", "other.dat", "--json"}, dir.path());
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(qm_test::run_program({"jq", "-c", ".entries[]"}, answer("/api/containers/2/entries").body).out, other.out);
  for (const char* ns : {"eor/cell", "eor/portal"}) {
    SCOPED_TRACE(ns);
    const auto all = run_tool({"list", "two.qma", "--json"}, dir.path());
    ASSERT_EQ(all.status, 0) << all.err;
    const auto listed = qm_test::run_program({"jq", "-c", fmt::format("select(.namespace == \"{}\")", ns)}, all.out);
    const auto r = answer(fmt::format("/api/containers/3/entries?namespace={}", ns));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(qm_test::run_program({"jq", "-c", ".entries[]"}, r.body).out, listed.out);
    EXPECT_EQ(qm_test::run_program({"jq", ".total"}, r.body).out,
              fmt::format("{}\n", std::count(listed.out.begin(), listed.out.end(), '\n')));
  }
}

// A payload too large to read before answering is streamed: damage past its start cuts the
// answer short (the stream says it failed), where export of it fails.
TEST(ServeRouter, ADamagedStreamedPayloadIsCutShort) {
  TempDir dir;
  const auto payload = qm_test::prose(3 << 20, 7);
  qm_test::write_archive_fixture(dir / "big.qma", {{"eor/portal", 0x06000009, 6, 0, payload}}, true);
  auto bytes = qm_test::read_file(dir / "big.qma");
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5A;
  qm_test::write_file(dir / "big.qma", bytes);
  const auto exported = run_tool({"export", "big.qma", "0x06000009", "-o", "out.bin"}, dir.path());
  EXPECT_EQ(exported.status, 1);
  const std::vector<fs::path> paths = {dir / "big.qma"};
  auto opened = Explorer::open(paths, 1);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto r = (*opened)->handle({"GET", "/api/containers/0/entries/0x06000009/payload", "any"});
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.stream);
  EXPECT_EQ(r.stream->size, payload.size());
  std::size_t sent = 0;
  EXPECT_FALSE(r.stream->write([&](std::span<const std::uint8_t> piece) {
    sent += piece.size();
    return true;
  }));
  EXPECT_LT(sent, payload.size());
}

// A store whose pack was emptied after the add still lists its versions; whatever reads a
// version's entries answers 500 with the report the command line prints, and the log answers.
TEST(ServeRouter, AStoreVersionThatCannotBeRebuiltIsTheServersFault) {
  TempDir dir;
  qm_test::DatBuilder(1024, 1).add(0x06000001, {1, 2, 3}).write(dir / "a.dat");
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "s", "a.dat", "--label", "v1"}, dir.path()).status, 0);
  for (const auto& pack : fs::directory_iterator(dir / "s" / "packs")) fs::resize_file(pack.path(), 0);
  const auto meta = run_tool({"meta", (dir / "s").string() + "@v1"});
  ASSERT_EQ(meta.status, 1);
  const std::vector<fs::path> paths = {dir / "s"};
  auto opened = Explorer::open(paths, 1);
  ASSERT_TRUE(opened) << opened.error().message();
  for (const char* target : {"/api/containers/0/meta", "/api/diff?old=0&new=0"}) {
    SCOPED_TRACE(target);
    const auto r = (*opened)->handle({"GET", target, "any"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(qm_test::run_program({"jq", "-r", ".error"}, r.body).out, meta.err);
  }
  EXPECT_EQ((*opened)->handle({"GET", "/api/stores/0/log", "any"}).status, 200);
}

// The tiles side by side are the picture map draws at the tile's scale.
TEST(ServeRouter, MapTilesAreThePictureMapDraws) {
  const auto& s = sample();
  TempDir out;
  ASSERT_EQ(run_tool({"map", s.path("world.dat"), "-o", (out / "map.png").string(), "--scale", "2"}).status, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const auto r = get(fmt::format("/api/containers/2/map/1/{}/{}", x, y));
      if (r.status == 404) continue;  // past the picture's edge
      ASSERT_EQ(r.status, 200);
      std::vector<unsigned char> bytes(r.body.begin(), r.body.end());
      qm_test::write_file(out / fmt::format("tile-{}-{}.png", x, y), bytes);
    }
  const auto compared = qm_test::run_program(
      {"/usr/bin/python3", "-c",
       "import sys, os\n"
       "from PIL import Image\n"
       "d = sys.argv[1]\n"
       "whole = Image.open(os.path.join(d, 'map.png')).convert('RGBA')\n"
       "bad = 0\n"
       "for name in os.listdir(d):\n"
       "    if not name.startswith('tile-'): continue\n"
       "    x, y = (int(v) for v in name[5:-4].split('-'))\n"
       "    tile = Image.open(os.path.join(d, name)).convert('RGBA')\n"
       "    assert tile.size == (256, 256)\n"
       "    for ty in range(256):\n"
       "        for tx in range(256):\n"
       "            px, py = x * 256 + tx, y * 256 + ty\n"
       "            want = whole.getpixel((px, py)) if px < whole.width and py < whole.height else (0, 0, 0, 0)\n"
       "            if tile.getpixel((tx, ty)) != want: bad += 1\n"
       "print(bad)\n",
       out.path().string()});
  EXPECT_EQ(compared.out, "0\n") << compared.err;
}

// dat-tool serve as a child process on a free port of 127.0.0.1.
class Server {
 public:
  explicit Server(const std::vector<std::string>& extra = {}, const fs::path& errors = "/dev/null") {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {qm_test::tool_path().string(), "serve"};
    for (const auto& p : sample().paths) args.push_back(p.string());
    // Any free port, unless one is given.
    if (std::ranges::find(extra, "--port") == extra.end()) args.insert(args.end(), {"--port", "0"});
    args.insert(args.end(), {"-j", "2"});
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[256] = {};
    if (!std::fgets(line, sizeof line, out_)) {
      const auto err = qm_test::read_file(errors);
      throw std::runtime_error("serve printed no address: " + std::string(err.begin(), err.end()));
    }
    address_ = line;
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
  }
  ~Server() {
    if (pid_ > 0) stop();
    if (out_) std::fclose(out_);
  }
  // SIGTERM, then the exit status and what else it printed; -1 for a server still running 20
  // seconds on (it is killed then, so no test hangs on it).
  std::pair<int, std::string> stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int tries = 0; tries < 400 && !ended; ++tries) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) usleep(50'000);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    std::string rest;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out_)) rest += buf;
    if (!ended) return {-1, rest};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), rest};
  }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string address_;
  int port_ = 0;
};

// Sends `bytes` on a new connection and returns the status line of the answer ("" when none).
std::string raw_exchange(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A small window, so a large answer is still being written when the exchange hangs up.
  const int window = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The status line is enough: the connection may stay open for the next request.
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buf[4096];
  for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(ServeHttp, AnswersEveryDocumentOverHttpAndRefusesBadRequestsWhileStillServing) {
  Server server;
  EXPECT_EQ(server.address(), fmt::format("http://127.0.0.1:{}/\n", server.port()));
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(60, 0);
  client.set_url_encode(false);  // the targets are already encoded
  check_documents([&](const std::string& target) {
    const auto r = client.Get(target.c_str());
    if (!r) return std::pair{-1, std::string()};
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value_count("Content-Security-Policy"), 1u);
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    return std::pair{r->status, r->body};
  });
  // The streamed payload says its length and the download name export would use.
  const auto big = client.Head("/api/containers/5/entries/0x06000009/payload?namespace=eor/portal");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get_header_value("Content-Length"), std::to_string(3 << 20));
  EXPECT_NE(big->get_header_value("Content-Disposition").find("06000009"), std::string::npos);

  const std::string host = server.host();
  const std::string long_header(20000, 'a');
  const struct {
    std::string request, status_line;
  } raw[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Long: " + long_header + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(10000, 'x') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      // A client gone after the status line of a large payload: the server's writes then fail,
      // and it must keep serving.
      {"GET /api/containers/5/entries/0x06000009/payload?namespace=eor/portal HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"GET /../../etc/passwd HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /assets/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /api/containers/0/entries/nope HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"PUT /api/containers HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"POST /api/containers HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'),
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(raw_exchange(server.port(), c.request), c.status_line);
    const auto after = client.Get("/api/containers");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
  const auto [status, rest] = server.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rest, "");
}

TEST(ServeHttp, ListensOnLoopbackAndWarnsOnlyWhenBoundElsewhere) {
  const auto& s = sample();
  // A path that cannot be served fails before listening, with the tool's message.
  const auto missing = run_tool({"serve", s.path("nope.dat"), "--port", "0"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nope.dat"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
  // A port already taken is refused.
  TempDir logs;
  Server first({}, logs / "loopback.err");
  const auto taken = run_tool({"serve", s.path("portal.dat"), "--port", std::to_string(first.port())});
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.err.find("Could not listen on 127.0.0.1 port"), std::string::npos) << taken.err;
  // Bound to every address: said on standard error; loopback names still answered, others refused.
  Server everywhere({"--bind", "0.0.0.0"}, logs / "everywhere.err");
  EXPECT_EQ(everywhere.address(), fmt::format("http://0.0.0.0:{}/\n", everywhere.port()));
  for (const auto& [host, status] : std::vector<std::pair<std::string, std::string>>{
           {everywhere.host(), "HTTP/1.1 200 OK"},
           {fmt::format("localhost:{}", everywhere.port()), "HTTP/1.1 200 OK"},
           {fmt::format("rebound.example:{}", everywhere.port()), "HTTP/1.1 403 Forbidden"}})
    EXPECT_EQ(raw_exchange(everywhere.port(), "GET /api/containers HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), status) << host;
  EXPECT_EQ(everywhere.stop().first, 0);
  EXPECT_EQ(first.stop().first, 0);
  const auto text = [&](const char* name) {
    const auto bytes = qm_test::read_file(logs / name);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(text("loopback.err"), "");
  EXPECT_EQ(text("everywhere.err"), "Warning: listening on 0.0.0.0: the explorer is reachable from the network\n");
}

// A folder that is no store and an SQLite database sql did not write fail the command before it
// listens, with the message of the command that would read them.
TEST(ServeHttp, RefusesBeforeListeningWhatItCannotServe) {
  TempDir dir;
  fs::create_directory(dir / "plain");
  ASSERT_EQ(qm_test::run_program({"sqlite3", (dir / "other.sqlite").string(), "CREATE TABLE t(x);"}).status, 0);
  const struct {
    std::string path, error;
  } cases[] = {
      {"plain", fmt::format("Error: \"{}\" is not a store: it holds no store.sqlite\n", (dir / "plain").string())},
      {"other.sqlite",
       fmt::format("Error: \"{}\" is an SQLite database without records_fts: not one dat-tool sql wrote\n",
                   (dir / "other.sqlite").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<fs::path> paths = {dir / c.path};
    const auto opened = Explorer::open(paths, 1);
    ASSERT_FALSE(opened);  // else the command below would listen
    const auto r = run_tool({"serve", (dir / c.path).string(), "--port", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
}

// A stop signal sent as soon as the address is out, before the listener runs, still ends the
// server with status 0. The failed search for xdg-open (none on this PATH) widens that moment.
TEST(ServeHttp, StopsOnASignalSentAsSoonAsTheAddressIsOut) {
  TempDir empty;
  const std::string saved_path = std::getenv("PATH");
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    setenv("PATH", empty.path().c_str(), 1);
    Server server({"--open"});
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(server.stop(), std::pair(0, std::string()));
  }
}

// Loopback under its other names is bound without the warning; every IPv6 address with it. A
// port given is the port listened on.
TEST(ServeHttp, BindsTheAddressAndPortGiven) {
  const int free_port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  TempDir logs;
  const struct {
    std::vector<std::string> options;
    std::string address;  // with {} for the port
    std::string warning;
  } cases[] = {
      {{"--bind", "localhost"}, "http://localhost:{}/\n", ""},
      {{"--bind", "::1"}, "http://[::1]:{}/\n", ""},
      {{"--bind", "::"}, "http://[::]:{}/\n", "Warning: listening on ::: the explorer is reachable from the network\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1]);
    Server server(c.options, logs / "err");
    EXPECT_EQ(server.address(), fmt::format(fmt::runtime(c.address), server.port()));
    EXPECT_EQ(server.stop(), std::pair(0, std::string()));
    const auto err = qm_test::read_file(logs / "err");
    EXPECT_EQ(std::string(err.begin(), err.end()), c.warning);
  }
  Server fixed({"--port", std::to_string(free_port)}, logs / "fixed.err");
  EXPECT_EQ(fixed.address(), fmt::format("http://127.0.0.1:{}/\n", free_port));
  EXPECT_EQ(raw_exchange(free_port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", free_port)),
            "HTTP/1.1 200 OK");
}

// --open hands the address to xdg-open, or says on standard error that there is none.
TEST(ServeHttp, OpensTheAddressInTheDesktopsBrowser) {
  TempDir dir;
  fs::create_directory(dir / "with");
  fs::create_directory(dir / "without");
  const auto opened = dir / "opened";
  // Written aside and renamed, so the test never reads it half written.
  const auto script = fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" > {0}.part && /bin/mv {0}.part {0}\n",
                                  qm_test::sh_quote(opened.string()));
  qm_test::write_file(dir / "with" / "xdg-open", {script.begin(), script.end()});
  fs::permissions(dir / "with" / "xdg-open", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH");
  for (const char* bin : {"with", "without"}) {
    SCOPED_TRACE(bin);
    // The server is started with this PATH; the test's own runs keep theirs.
    setenv("PATH", (dir / bin).c_str(), 1);
    Server server({"--open"}, dir / "err");
    setenv("PATH", saved_path.c_str(), 1);
    std::string told;
    if (bin == std::string("with")) {
      for (int tries = 0; tries < 200 && !fs::exists(opened); ++tries) usleep(50'000);
      server.stop();
      const auto bytes = qm_test::read_file(opened);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), server.address());
    } else {
      server.stop();
      told = "No browser opened: xdg-open is not available\n";
    }
    const auto err = qm_test::read_file(dir / "err");
    EXPECT_EQ(std::string(err.begin(), err.end()), told);
  }
}

}  // namespace
