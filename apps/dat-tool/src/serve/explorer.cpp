/*
 * Serves the explorer. handle checks the host, the method and the target, then route dispatches to
 * embedded assets, the single-page shell or the JSON API. Each container or store version is a
 * Served whose provider, entry table, search index and map are built on first request and shared
 * by later ones. Most API answers reuse the command reports by printing into a string through
 * make_document_printer, and failures become a JSON body with the status and the report's text.
 * Map tiles are rendered on request and kept in a cache bounded by size.
 */
#include "serve/explorer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "command_reports.hpp"
#include "container_kinds.hpp"
#include "json_output.hpp"
#include "quillmere_common/json.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_records/landblock/landblock.hpp"
#include "quillmere_records/registry.hpp"
#include "quillmere_records/spell_table/spell_query.hpp"
#include "quillmere_render/height_map.hpp"
#include "quillmere_render/map_collector.hpp"
#include "quillmere_render/png.hpp"
#include "quillmere_sql/search.hpp"
#include "quillmere_store/store.hpp"
#include "quillmere_tools/native.hpp"
#include "serve/assets.hpp"

namespace dat_tool::serve {

using quillmere_common::json::JsonWriter;
using quillmere_dat::Provider;

namespace {

// The entries page holds 100 entries when no limit is given; a limit is accepted from 1 to 1000.
constexpr std::uint64_t kDefaultPage = 100, kMaxPage = 1000;
// The number of bytes from a payload's start that the head route returns.
constexpr std::size_t kHeadBytes = 256;
// A payload up to this size is read whole before answering, so damage is a 500 with the tool's
// message; a larger one is streamed, and damage found on the way cuts the answer short.
constexpr std::uint64_t kWholeBelow = 1 << 20;
// Tiles are 256 pixels square; tiles on the picture's right and bottom edges are padded with the
// absent colour.
constexpr std::uint32_t kTileSide = 256;
// The total tile bytes the cache keeps before evicting, 64 MiB.
constexpr std::size_t kTileCacheBytes = 64 << 20;

// Built once on first use, then only read; the lock is held while it is built, so a second
// request waits for the first one's work instead of repeating it.
template <class T>
class Lazy {
 public:
  // make runs at most once, even when it fails: a failed Result is stored too, and every later
  // caller gets the same error.
  template <class Make>
  const Result<T>& get(Make make) const {
    std::lock_guard lock(mutex_);
    if (!value_) value_.emplace(make());
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  // An optional, so "not yet built" differs from a built Result, whether that Result is a success
  // or an error.
  mutable std::optional<Result<T>> value_;
};

// Every entry of a container, gathered once by entries_page and reused for all later pages and
// filters.
struct EntryTable {
  std::vector<quillmere_dat::Entry> entries;  // in walk order
};

// The collected landblocks, their bounding rectangle, and the deepest zoom level a tile request
// may ask for.
struct MapState {
  quillmere_render::CollectedMap collected;
  quillmere_render::LandblockRect rect;
  std::uint32_t max_zoom = 0;
};

// One servable source: a container file, a store version named STORE@LABEL, or a search database.
// Each Lazy member is built by the first request that needs it.
struct Served {
  std::string name;  // as given on the command line, or STORE@LABEL
  std::optional<std::size_t> store;  // the store it is a version of
  bool database = false;  // a database sql wrote: only searched
  Lazy<std::shared_ptr<const Provider>> provider;
  Lazy<std::shared_ptr<const EntryTable>> entries;
  Lazy<std::shared_ptr<quillmere_sql::SearchIndex>> search;
  mutable std::mutex search_mutex;  // one query at a time on the index's connection
  Lazy<std::shared_ptr<const MapState>> map;
};

// A store directory with its version labels in the order versions() gave them. Each label also has
// a Served named STORE@LABEL.
struct ServedStore {
  ServedStore(std::string n, quillmere_store::Store s) : name(std::move(n)), store(std::move(s)) {}
  std::string name;
  quillmere_store::Store store;
  mutable std::mutex mutex;  // one call at a time on its index's connection
  std::vector<std::string> labels;
};

// Map tiles, evicted oldest first past a total size.
class TileCache {
 public:
  // The tile comes back shared, so an eviction after the lookup leaves the returned bytes valid.
  std::shared_ptr<const std::string> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = tiles_.find(key);
    return it == tiles_.end() ? nullptr : it->second;
  }
  void add(std::string key, std::shared_ptr<const std::string> tile) {
    std::lock_guard lock(mutex_);
    // When two requests render the same tile, the first one stored is kept. This keeps bytes_
    // equal to the sum of the stored sizes.
    if (tiles_.contains(key)) return;
    bytes_ += tile->size();
    order_.push_back(key);
    tiles_.emplace(std::move(key), std::move(tile));
    // The oldest tiles go first. A tile larger than the limit on its own is evicted along with
    // everything else.
    while (bytes_ > kTileCacheBytes && !order_.empty()) {
      const auto it = tiles_.find(order_.front());
      bytes_ -= it->second->size();
      tiles_.erase(it);
      order_.pop_front();
    }
  }

 private:
  mutable std::mutex mutex_;
  // std::less<> lets find compare keys without building a new string.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> tiles_;
  // Keys in insertion order, which is the eviction order; each key appears once because add
  // refuses duplicates.
  std::deque<std::string> order_;
  std::size_t bytes_ = 0;
};

Response body_response(std::string content_type, std::string body, int status = 200) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response json_response(int status, std::string document) {
  return body_response("application/json", std::move(document), status);
}

// The arguments of a command that looks up one entry, as its --json run would have them.
template <class Args>
Args entry_args(const std::string& path, const std::string& id, std::optional<std::string> ns) {
  Args args;
  args.path = path;
  args.id = id;
  args.ns = std::move(ns);
  // json is set so the report writes its JSON forms, which the document printer keeps.
  args.json = true;
  return args;
}

// The body is an object with status and error, followed by a line feed, like every JSON answer
// here.
Response error_response(int status, std::string_view message) {
  std::string doc;
  JsonWriter w(doc);
  w.begin_object().member("status", status).member("error", message).end_object();
  doc.push_back('\n');
  return json_response(status, std::move(doc));
}

// The report main would print, without its last line feed.
std::string report_text(const Error& err) {
  std::string text = format_report(err);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A lookup that found nothing is the client's 404; anything else the container's fault.
Response failure(const Error& err) {
  const bool missing = err.kind == quillmere_dat::DatError::Kind::NotFound;
  return error_response(missing ? 404 : 500, report_text(err));
}

// Accepts only plain decimal digits, at most 12 of them, so the value is at most 999999999999.
// Empty text, a sign, trailing characters or a longer text give nullopt.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty() || text.size() > 12) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// An absent parameter and an empty one (such as namespace=) both count as not given.
std::optional<std::string> optional_param(const Target& t, std::string_view name) {
  auto v = t.param(name);
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

// The type is chosen by the text after the last dot; a name with no dot, or an unknown extension,
// is served as octet-stream.
std::string_view content_type_of(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The page names the shell answers; the script builds each from the API.
constexpr std::string_view kPages[] = {"entries", "entry", "map", "search", "diff", "history"};

// Encodes a whole PNG into memory. The sink only appends and never fails, so any error returned
// comes from the encoder.
Result<std::string> png_bytes(quillmere_render::ImageSize size, quillmere_render::PixelFormat format,
                              const quillmere_render::RowSource& rows) {
  std::string out;
  auto written = quillmere_render::write_png(size, format, rows, [&](std::span<const std::uint8_t> bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return std::expected<void, quillmere_dat::IoError>{};
  });
  if (!written) return std::unexpected(Error::from(written.error()));
  return out;
}

}  // namespace

// handle adds these to every answer, errors included. Scripts, styles and connections may come
// only from the page's own origin, the page may never be framed, and nothing is cached.
std::span<const std::pair<const char*, const char*>> security_headers() {
  static constexpr std::pair<const char*, const char*> kHeaders[] = {
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self'; script-src 'self'; "
       "connect-src 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return kHeaders;
}

// The deques keep the addresses of Served and ServedStore fixed as items are added. The tile cache
// keys and each Served's store index rely on this.
struct Explorer::State {
  std::deque<Served> served;
  std::deque<ServedStore> stores;
  // Empty means any Host header is accepted.
  std::vector<std::string> hosts;
  // The worker count passed to indexing, map collection and diff; open makes it at least 1.
  unsigned jobs = 1;
  // mutable because the route methods are const and still fill the cache.
  mutable TileCache tiles;

  Response route(const Target& t) const;
  Response api(const Target& t) const;
  Response containers_document() const;
  Response container_api(const Served& s, const Target& t) const;
  Response store_api(const ServedStore& s, const Target& t) const;
  Response diff(const Target& t) const;

  // The provider is opened once for each Served; a failure to open is kept and answered again on
  // every later request.
  Result<std::shared_ptr<const Provider>> provider_of(const Served& s) const {
    return s.provider.get([&]() -> Result<std::shared_ptr<const Provider>> {
      QM_TRY(auto p, open_provider(s.name));
      return std::make_shared<const Provider>(std::move(p));
    });
  }
  // The container's records indexed in memory on first use, or the database sql wrote.
  const Result<std::shared_ptr<quillmere_sql::SearchIndex>>& search_index(const Served& s, const Provider* p) const {
    return s.search.get([&]() -> Result<std::shared_ptr<quillmere_sql::SearchIndex>> {
      // A database is opened from its file. Otherwise p must be the container's provider, so open
      // may pass null only for a database.
      if (s.database) {
        QM_TRY(auto opened, quillmere_sql::SearchIndex::open_database(s.name));
        return std::make_shared<quillmere_sql::SearchIndex>(std::move(opened));
      }
      // Records that do not decode are left out of the search, as sql leaves them out.
      QM_TRY(auto built, quillmere_sql::SearchIndex::index_container(p->container(), s.name, {{}, jobs}));
      return std::make_shared<quillmere_sql::SearchIndex>(std::move(built));
    });
  }
  // The index comes from the URL as text; anything that is not a count below the number served
  // gives null.
  const Served* served_at(std::string_view index) const {
    const auto i = parse_count(index);
    return i && *i < served.size() ? &served[*i] : nullptr;
  }

  Response entries_page(const Served& s, const Provider& p, const Target& t) const;
  Response entry_route(const Served& s, const Provider& p, const Target& t) const;
  Response payload(const Provider& p, const quillmere_dat::Entry& e, std::uint32_t id, quillmere_dat::Namespace ns) const;
  Response native(const Provider& p, std::uint32_t id, quillmere_dat::Namespace ns, bool download) const;
  Response map_route(const Served& s, const Provider& p, const Target& t) const;
  Response search(const Served& s, const Provider* p, const Target& t) const;
};

Explorer::Explorer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Explorer::~Explorer() = default;

// Opens every path given. A directory is a store, and each of its versions becomes a Served named
// PATH@LABEL. Any other path is a container, or a search database when it is an SQLite file.
Result<std::unique_ptr<Explorer>> Explorer::open(std::span<const std::filesystem::path> paths, unsigned jobs) {
  auto state = std::make_unique<State>();
  // A jobs value of 0 is raised to 1.
  state->jobs = std::max(1u, jobs);
  for (const auto& path : paths) {
    std::error_code ec;
    // An error from is_directory is not checked; the path is then treated as a file.
    if (std::filesystem::is_directory(path, ec)) {
      QM_TRY(auto store, quillmere_store::Store::open(path));
      QM_TRY(const auto versions, store.versions());
      auto& s = state->stores.emplace_back(path.string(), std::move(store));
      for (const auto& v : versions) {
        s.labels.push_back(v.label);
        auto& version = state->served.emplace_back();
        version.name = path.string() + "@" + v.label;
        // The index of the store just added, which stays valid because stores only grows.
        version.store = state->stores.size() - 1;
      }
      continue;
    }
    auto& c = state->served.emplace_back();
    c.name = path.string();
    c.database = quillmere_sql::is_sqlite_file(path);
    // Opened now, so a path that cannot be served fails the command before it listens.
    if (c.database) {
      // The index built here is the one later searches get, since Lazy keeps it.
      if (const auto& index = state->search_index(c, nullptr); !index) return std::unexpected(index.error());
    } else if (auto p = state->provider_of(c); !p) {
      return std::unexpected(p.error());
    }
  }
  return std::unique_ptr<Explorer>(new Explorer(std::move(state)));
}

void Explorer::allow_hosts(std::vector<std::string> hosts) { state_->hosts = std::move(hosts); }

// The checks run in order: host, then method, then target syntax. The security headers are
// appended to whatever answer results, refusals included.
Response Explorer::handle(const Request& request) const {
  Response r = [&]() -> Response {
    // When any hosts are allowed, the Host header must equal one of them exactly.
    if (!state_->hosts.empty() && std::ranges::find(state_->hosts, request.host) == state_->hosts.end())
      return error_response(403, fmt::format("Host '{}' is not the address served", request.host));
    if (request.method != "GET" && request.method != "HEAD") {
      Response refused = error_response(405, "The explorer answers GET and HEAD only");
      // A 405 answer names the methods that are accepted.
      refused.headers.emplace_back("Allow", "GET, HEAD");
      return refused;
    }
    auto target = parse_target(request.target);
    if (!target) return error_response(400, target.error());
    // Only running out of memory becomes a 500 here; any other exception leaves handle.
    try {
      return state_->route(*target);
    } catch (const std::bad_alloc&) {
      return error_response(500, "Error: Out of memory");
    }
  }();
  for (const auto& [name, value] : security_headers()) r.headers.emplace_back(name, value);
  return r;
}

// Paths starting with api go to the API, and /assets/... paths are served from the embedded files.
// The root and each page name in kPages all get the same shell, whose script builds the page.
Response Explorer::State::route(const Target& t) const {
  const auto& seg = t.segments;
  if (!seg.empty() && seg[0] == "api") return api(t);
  if (seg.size() >= 2 && seg[0] == "assets") {
    std::string name = seg[1];
    // The later segments are joined back with slashes, so /assets/images/layers.png looks up
    // images/layers.png.
    for (std::size_t i = 2; i < seg.size(); ++i) name += "/" + seg[i];
    const auto asset = find_asset(name);
    if (!asset) return error_response(404, fmt::format("No asset '{}'", name));
    return body_response(std::string(content_type_of(name)),
                         std::string(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()));
  }
  // For example, / and /map get index.html, while /map/x gets a 404.
  if (seg.empty() || (seg.size() == 1 && std::ranges::find(kPages, seg[0]) != std::end(kPages))) {
    const auto shell = find_asset("index.html");
    return body_response("text/html; charset=utf-8",
                         std::string(reinterpret_cast<const char*>(shell->bytes.data()), shell->bytes.size()));
  }
  return error_response(404, "No such page");
}

// /api/containers and /api/diff stand alone. /api/containers/N/... and /api/stores/N/... need a
// fourth segment, and N is an index into served or stores.
Response Explorer::State::api(const Target& t) const {
  const auto& seg = t.segments;
  if (seg.size() == 2 && seg[1] == "containers") return containers_document();
  if (seg.size() == 2 && seg[1] == "diff") return diff(t);
  if (seg.size() >= 4 && seg[1] == "containers") {
    const Served* s = served_at(seg[2]);
    if (!s) return error_response(404, fmt::format("No container '{}' is served", seg[2]));
    return container_api(*s, t);
  }
  if (seg.size() >= 4 && seg[1] == "stores") {
    const auto i = parse_count(seg[2]);
    if (!i || *i >= stores.size()) return error_response(404, fmt::format("No store '{}' is served", seg[2]));
    return store_api(stores[*i], t);
  }
  return error_response(404, "No such API route");
}

// Lists every Served with its index, which the other routes take, and its store's index or null.
// Then it lists each store with its version labels.
Response Explorer::State::containers_document() const {
  std::string doc;
  JsonWriter w(doc);
  w.begin_object().key("containers").begin_array();
  for (std::size_t i = 0; i < served.size(); ++i) {
    const Served& s = served[i];
    w.begin_object().member("index", std::uint64_t{i}).member("name", s.name).key("store");
    if (s.store) w.number(std::uint64_t{*s.store});
    else w.null();
    w.member("database", s.database).end_object();
  }
  w.end_array().key("stores").begin_array();
  for (std::size_t i = 0; i < stores.size(); ++i) {
    w.begin_object().member("index", std::uint64_t{i}).member("name", stores[i].name).key("labels").begin_array();
    for (const auto& l : stores[i].labels) w.string(l);
    w.end_array().end_object();
  }
  w.end_array().end_object();
  doc.push_back('\n');
  return json_response(200, std::move(doc));
}

// A database answers only /search. Otherwise the container's provider is opened or reused, and
// seg[3] chooses the answer.
Response Explorer::State::container_api(const Served& s, const Target& t) const {
  if (s.database) {
    if (t.segments[3] == "search" && t.segments.size() == 4) return search(s, nullptr, t);
    return error_response(404, fmt::format("'{}' is a database sql wrote: only its search is served", s.name));
  }
  const auto opened = provider_of(s);
  // A container that cannot be opened is always a 500 here, whatever the error's kind.
  if (!opened) return error_response(500, report_text(opened.error()));
  const Provider& p = **opened;
  const auto& seg = t.segments;
  const std::string_view what = seg[3];
  if (what == "meta" && seg.size() == 4) {
    std::string doc;
    // The meta report prints into doc just as its --json run would print.
    if (auto r = meta_report(p, *make_document_printer(doc)); !r) return failure(r.error());
    return json_response(200, std::move(doc));
  }
  if (what == "entries" && seg.size() == 4) return entries_page(s, p, t);
  if (what == "entries") return entry_route(s, p, t);
  if ((what == "weenie" || what == "landblock") && seg.size() == 5) {
    // The id is checked here so a malformed one gets a 400; seg[4] still goes to the report as
    // text.
    if (auto id = quillmere_dat::parse_id_auto(seg[4]); !id) return error_response(400, report_text(id.error()));
    std::string doc;
    auto printer = make_document_printer(doc);
    const auto result = what == "weenie"
                            ? weenie_report(p, entry_args<WeenieArgs>(s.name, seg[4], optional_param(t, "namespace")),
                                            *printer)
                            : landblock_report(
                                  p, entry_args<LandblockArgs>(s.name, seg[4], optional_param(t, "namespace")), *printer);
    if (!result) return failure(result.error());
    return json_response(200, std::move(doc));
  }
  if (what == "landblock" && seg.size() == 6 && seg[5] == "picture") {
    // The landblock's heights as landblock --png draws them.
    auto id = quillmere_dat::parse_id_auto(seg[4]);
    if (!id) return error_response(400, report_text(id.error()));
    // The default scale is 8; a scale parameter must be a count from 1 to kMaxScale.
    std::uint64_t scale = 8;
    if (auto v = t.param("scale")) {
      const auto n = parse_count(*v);
      if (!n || *n < 1 || *n > quillmere_render::kMaxScale)
        return error_response(400, fmt::format("'{}' is not a scale from 1 to {}", *v, quillmere_render::kMaxScale));
      scale = *n;
    }
    const auto ns_text = optional_param(t, "namespace");
    const quillmere_dat::Namespace ns = ns_text ? quillmere_dat::Namespace(*ns_text) : std::nullopt;
    // The payload read is the terrain record whose id terrain_id derives from the given id.
    const std::uint32_t terrain = quillmere_records::landblock::terrain_id(*id);
    auto payload = p.get_file_in_namespace(ns, terrain);
    if (!payload) return failure(Error::from(payload.error()));
    auto cell = quillmere_records::landblock::CellLandblock::decode(*payload);
    if (!cell) return failure(Error::from(cell.error()));
    quillmere_render::WorldMap map;
    // The top 16 bits name the landblock on the map; for example, 0x1234ABCD >> 16 is 0x1234.
    map.add_landblock(static_cast<std::uint16_t>(terrain >> 16), cell->height);
    auto renderer = quillmere_render::MapRenderer::create(map, static_cast<std::uint32_t>(scale),
                                                          quillmere_render::PixelFormat::Colour);
    if (!renderer) return failure(Error::from(renderer.error()));
    // The picture is encoded whole in memory and sent as the body.
    auto png = png_bytes(renderer->size(), renderer->format(),
                         [&](std::uint32_t y, std::span<std::uint8_t> row) { renderer->render_row(y, row); });
    if (!png) return failure(png.error());
    return body_response("image/png", std::move(*png));
  }
  if (what == "spells" && seg.size() == 4) {
    namespace se = quillmere_records::spell_export;
    // The preset defaults to base; a preset that make_request rejects gets a 400.
    const std::string preset = optional_param(t, "preset").value_or("base");
    auto request = se::make_request({}, {}, {}, preset);
    if (!request) return error_response(400, request.error());
    const auto ns = optional_param(t, "namespace");
    // An absent namespace becomes nullopt, as on the other routes.
    auto file = se::export_from(p, ns ? quillmere_dat::Namespace(*ns) : std::nullopt, *request);
    if (!file) return failure(file.error());
    std::string doc = se::write_document(*file);
    doc.push_back('\n');
    return json_response(200, std::move(doc));
  }
  if (what == "search" && seg.size() == 4) return search(s, &p, t);
  // Every route under /map goes to map_route, which checks the segment count itself.
  if (what == "map") return map_route(s, p, t);
  return error_response(404, "No such API route");
}

// Answers one page of the entry list with counts for each type. The cached entry table is walked
// in full on every request, applying the namespace, ids and type filters. Only the selected
// entries numbered from offset to offset+limit are written, while total counts all of them.
Response Explorer::State::entries_page(const Served& s, const Provider& p, const Target& t) const {
  std::uint64_t offset = 0, limit = kDefaultPage;
  if (auto v = t.param("offset")) {
    const auto n = parse_count(*v);
    if (!n) return error_response(400, fmt::format("'{}' is not an offset", *v));
    offset = *n;
  }
  if (auto v = t.param("limit")) {
    const auto n = parse_count(*v);
    if (!n || *n < 1 || *n > kMaxPage) return error_response(400, fmt::format("'{}' is not a page size from 1 to {}", *v, kMaxPage));
    limit = *n;
  }
  // The type facets count what the other filters select, so each tells what choosing it gives.
  auto by_ids = parse_selection(t.param("ids").value_or(""), "");
  if (!by_ids) return error_response(400, by_ids.error());
  // For example, with a type parameter, the facets still count every type that matches ids, but
  // only entries of the given type fill the page and the total.
  auto selected = parse_selection(t.param("ids").value_or(""), t.param("type").value_or(""));
  if (!selected) return error_response(400, selected.error());
  const auto ns = optional_param(t, "namespace");

  const auto& container = p.container();
  std::optional<std::uint32_t> group;
  // The namespace label becomes a group index once, so the walk compares numbers; when several
  // groups share a label, the last one is used.
  if (ns) {
    const auto& groups = container.namespaces();
    for (std::uint32_t g = 0; g < groups.size(); ++g)
      if (groups[g].ns && groups[g].ns->as_str() == *ns) group = g;
    if (!group) return error_response(404, fmt::format("Namespace {} not found in {}", *ns, s.name));
  }
  // The walk salvages what it can, but a namespace error on any entry fails the whole table, and
  // that failure stays cached for the container.
  const auto& table = s.entries.get([&]() -> Result<std::shared_ptr<const EntryTable>> {
    auto built = std::make_shared<EntryTable>();
    built->entries.reserve(container.entry_count());
    QM_TRY(auto walk, quillmere_dat::EntryWalk::open(container, s.name, {.salvage = true}));
    for (;;) {
      QM_TRY(auto item, walk.next());
      if (!item) break;
      if (item->namespace_error) return std::unexpected(Error::from(*item->namespace_error));
      built->entries.push_back(item->entry);
    }
    return std::shared_ptr<const EntryTable>(std::move(built));
  });
  if (!table) return failure(table.error());

  // Ordered by type code, so the facets come out sorted.
  std::map<std::uint32_t, std::uint64_t> types;
  // Entries of one type come in runs (an archive walks by type code): the count of the run's type
  // is kept at hand instead of looked up per entry.
  std::uint32_t run_type = 0;
  std::uint64_t* run_count = nullptr;
  std::vector<const quillmere_dat::Entry*> page;
  std::uint64_t total = 0;
  for (const auto& e : (*table)->entries) {
    if (group && e.group != *group) continue;
    if (!by_ids->matches(e.id, e.type)) continue;
    // run_count points into types; std::map nodes stay in place when other keys are inserted, so
    // the pointer stays valid.
    if (!run_count || e.type != run_type) {
      run_type = e.type;
      run_count = &types[e.type];
    }
    ++*run_count;
    if (!selected->matches(e.id, e.type)) continue;
    // For example, with offset 100 and limit 100, the selected entries numbered 100 to 199 are
    // kept, while total keeps counting to the end.
    if (total >= offset && total - offset < limit) page.push_back(&e);
    ++total;
  }
  std::string doc;
  JsonWriter w(doc);
  w.begin_object().member("offset", offset).member("limit", limit).member("total", total);
  w.key("types").begin_array();
  for (const auto& [type, count] : types)
    w.begin_object().member("type", type).member("type_label", quillmere_dat::type_label(type)).member("entries", count).end_object();
  w.end_array().key("entries").begin_array();
  for (const auto* e : page) {
    // label is null when the entry has no namespace, and nullopt is passed on in that case.
    const auto* label = quillmere_dat::namespace_of(container, *e);
    w.begin_object();
    entry_members(w, label ? std::optional(label->as_str()) : std::nullopt, *e, container.facts(*e));
    w.end_object();
  }
  w.end_array().end_object();
  doc.push_back('\n');
  return json_response(200, std::move(doc));
}

// Handles /entries/ID and the routes below it. ID is anything parse_id_auto accepts, and an
// optional namespace parameter narrows the lookup.
Response Explorer::State::entry_route(const Served& s, const Provider& p, const Target& t) const {
  const auto& seg = t.segments;
  auto id = quillmere_dat::parse_id_auto(seg[4]);
  if (!id) return error_response(400, report_text(id.error()));
  const auto ns_text = optional_param(t, "namespace");
  const quillmere_dat::Namespace ns = ns_text ? quillmere_dat::Namespace(*ns_text) : std::nullopt;
  const auto& container = p.container();
  // The lookup comes first because both the info answer's status and every subroute use its
  // result.
  auto entry = container.find(ns, *id);
  if (seg.size() == 5) {
    std::string doc;
    if (auto r = info_report(p, entry_args<InfoArgs>(s.name, seg[4], ns_text), *make_document_printer(doc));
        !r)
      return failure(r.error());
    // When the lookup fails but the info report still succeeds, the report's document is sent with
    // status 404.
    return json_response(entry ? 200 : 404, std::move(doc));
  }
  if (seg.size() != 6) return error_response(404, "No such API route");
  // Every route below needs the entry itself.
  if (!entry) return failure(Error::from(entry.error()));
  if (seg[5] == "payload") return payload(p, *entry, *id, ns);
  if (seg[5] == "native") return native(p, *id, ns, t.param("download").has_value());
  if (seg[5] == "record") {
    // Which decoded form the entry page shows, from the registry's family of the entry.
    const auto* family = quillmere_records::family_of(*id, entry->type);
    std::string doc;
    JsonWriter w(doc);
    w.begin_object().key("record");
    // record is null when the registry has no family for the id and type.
    if (family) w.string(family->record);
    else w.null();
    w.end_object();
    doc.push_back('\n');
    return json_response(200, std::move(doc));
  }
  if (seg[5] == "head") {
    // Only the head is read and sent raw, whatever the payload's size.
    auto head = container.payload_head(*entry, kHeadBytes);
    if (!head) return failure(Error::from(head.error()));
    return body_response("application/octet-stream", std::string(head->begin(), head->end()));
  }
  return error_response(404, "No such API route");
}

// Sends the raw payload as an attachment named by the provider's default export name. It is read
// whole or streamed, depending on its size.
Response Explorer::State::payload(const Provider& p, const quillmere_dat::Entry& e, std::uint32_t id,
                                  quillmere_dat::Namespace ns) const {
  const auto& container = p.container();
  auto size = container.payload_size(e);
  if (!size) return failure(Error::from(size.error()));
  Response r = body_response("application/octet-stream", {});
  r.headers.emplace_back("Content-Disposition",
                         fmt::format("attachment; filename=\"{}\"", p.default_export_name(ns, id)));
  // For example, a 300 KiB payload is read whole, and a read error becomes a JSON 500; a 2 MiB
  // payload is streamed.
  if (*size < kWholeBelow) {
    auto bytes = container.read_payload(e);
    if (!bytes) return failure(Error::from(bytes.error()));
    r.body.assign(bytes->begin(), bytes->end());
    return r;
  }
  // Read piece by piece as the client takes it; the container outlives every request.
  const auto* c = &container;
  // e is copied into the lambda because the stream runs after payload returns.
  r.stream = BodyStream{*size, [c, e](const BodyStream::Sink& sink) {
                          bool open = true;
                          auto read = c->read_payload_to(e, [&](std::span<const std::uint8_t> piece)
                                                                -> quillmere_dat::DatResult<void> {
                            // A sink returning false means the client stopped taking the body; the
                            // error returned here makes the read fail.
                            if (!sink(piece)) {
                              open = false;
                              return std::unexpected(quillmere_dat::DatError::other("client gone"));
                            }
                            return {};
                          });
                          // True only when every piece was taken and the read finished without
                          // error.
                          return open && read.has_value();
                        }};
  return r;
}

// Sends the payload converted to the file extract writes. JPEG textures get image/jpeg and audio
// gets audio/wav; other forms stay octet-stream. download chooses attachment over inline.
Response Explorer::State::native(const Provider& p, std::uint32_t id, quillmere_dat::Namespace ns, bool download) const {
  namespace native = quillmere_tools::native;
  // The file extract writes: the whole payload, as extract reads it.
  auto payload = p.get_file_in_namespace(ns, id);
  if (!payload) return failure(Error::from(payload.error()));
  auto file = native::native_file(id, *payload, payload->size());
  if (!file) return failure(file.error());
  Response r = body_response("application/octet-stream", {});
  if (file->form == native::Form::JpegTexture) r.content_type = "image/jpeg";
  if (file->form == native::Form::Audio) r.content_type = "audio/wav";
  // A form with no head is sent as the payload from body_offset on. Otherwise the file's bytes are
  // built from the payload.
  const auto bytes = file->head.empty() ? std::vector<std::uint8_t>{} : file->bytes(*payload);
  const auto contents = file->head.empty() ? std::span<const std::uint8_t>(*payload).subspan(file->body_offset)
                                           : std::span<const std::uint8_t>(bytes);
  r.body.assign(contents.begin(), contents.end());
  r.headers.emplace_back("Content-Disposition", fmt::format("{}; filename=\"{}\"", download ? "attachment" : "inline",
                                                            native::native_file_name(id, file->form)));
  return r;
}

// Runs the search report on the served index. q is required and checked before the index is
// fetched, so a bad query never starts indexing. limit must be from 1 to 1000000.
Response Explorer::State::search(const Served& s, const Provider* p, const Target& t) const {
  SearchArgs args;
  args.path = s.name;
  args.json = true;
  args.query = std::string(t.param("q").value_or(""));
  if (args.query.empty()) return error_response(400, "No search query (q) given");
  if (auto e = search_query_error(args.query)) return error_response(400, *e);
  args.kind = optional_param(t, "kind");
  if (auto v = t.param("limit")) {
    const auto n = parse_count(*v);
    if (!n || *n < 1 || *n > 1000000) return error_response(400, fmt::format("'{}' is not a limit from 1 to 1000000", *v));
    args.limit = *n;
  }
  const auto& index = search_index(s, p);
  if (!index) return failure(index.error());
  std::string doc;
  // The lock is taken once the index is ready, so queries on one index run one at a time.
  std::lock_guard lock(s.search_mutex);
  // Any failure of the search itself is answered as the client's 400.
  if (auto r = search_report(**index, args, *make_document_printer(doc)); !r) return error_response(400, report_text(r.error()));
  return json_response(200, std::move(doc));
}

// Serves /map, a summary of the collected map, and /map/Z/X/Y tiles. Collection runs once for each
// container; a container with no terrain gets a 404 on every request.
Response Explorer::State::map_route(const Served& s, const Provider& p, const Target& t) const {
  const auto& seg = t.segments;
  const auto& state = s.map.get([&]() -> Result<std::shared_ptr<const MapState>> {
    QM_TRY(auto collected, quillmere_render::collect_landblocks(p, s.name, std::nullopt, jobs, [](const auto&) {}));
    const auto rect = collected.map.bounds();
    if (!rect || collected.map.landblock_count() == 0)
      return std::unexpected(Error::msg(fmt::format("No terrain records in '{}'", s.name)).context("No map"));
    auto made = std::make_shared<MapState>(MapState{std::move(collected), *rect, 0});
    // The deepest zoom whose whole picture the renderer accepts: each level doubles the scale.
    while (made->max_zoom < 6 && quillmere_render::picture_size(*rect, 1u << (made->max_zoom + 1))) ++made->max_zoom;
    return std::shared_ptr<const MapState>(std::move(made));
  });
  if (!state) return error_response(404, report_text(state.error()));
  const MapState& m = **state;
  if (seg.size() == 4) {
    // The sizes given are those at zoom 0, scale 1; zoom z multiplies them by 2^z.
    const auto size = quillmere_render::picture_size(m.rect, 1);
    std::string doc;
    JsonWriter w(doc);
    w.begin_object().member("landblocks", std::uint64_t{m.collected.map.landblock_count()});
    w.member("buildings", std::uint64_t{m.collected.map.building_count()}).member("left_out", m.collected.left_out);
    w.member("west", std::uint32_t{m.rect.west}).member("east", std::uint32_t{m.rect.east});
    w.member("south", std::uint32_t{m.rect.south}).member("north", std::uint32_t{m.rect.north});
    w.member("width", size->width).member("height", size->height).member("tile_size", kTileSide);
    w.member("max_zoom", m.max_zoom).end_object();
    doc.push_back('\n');
    return json_response(200, std::move(doc));
  }
  if (seg.size() != 7) return error_response(404, "No such API route");
  const auto z = parse_count(seg[4]), x = parse_count(seg[5]), y = parse_count(seg[6]);
  if (!z || !x || !y || *z > m.max_zoom) return error_response(400, "A tile is /map/Z/X/Y with Z from 0 to max_zoom");
  // The key starts with the Served's address, which stays fixed in the deque, so tiles of
  // different containers never share a key. For example, zoom 2, x 3, y 1 ends in /2/3/1.
  const std::string key = fmt::format("{}/{}/{}/{}", static_cast<const void*>(&s), *z, *x, *y);
  if (auto cached = tiles.find(key)) return body_response("image/png", *cached);
  // Zoom z renders at scale 2^z; for example, zoom 3 renders at scale 8.
  auto renderer = quillmere_render::MapRenderer::create(m.collected.map, 1u << *z, quillmere_render::PixelFormat::Colour);
  if (!renderer) return failure(Error::from(renderer.error()));
  const auto size = renderer->size();
  // For example, a picture 600 pixels wide has tile columns 0 to 2, since 3 * 256 = 768 is at
  // least 600.
  if (*x * kTileSide >= size.width || *y * kTileSide >= size.height) return error_response(404, "No such tile");
  // One full picture row is rendered for each tile row, and the tile's slice is copied out of it.
  std::vector<std::uint8_t> row(size.width);
  const std::uint64_t x0 = *x * kTileSide;
  // x1 clips the last column. For width 600 and x 2, x1 is 600, so 88 pixels are copied and the
  // rest stay absent.
  const std::uint64_t x1 = std::min<std::uint64_t>(x0 + kTileSide, size.width);
  auto png = png_bytes({kTileSide, kTileSide}, quillmere_render::PixelFormat::Colour,
                       [&](std::uint32_t ty, std::span<std::uint8_t> out) {
                         // Each tile row starts filled with the absent colour, so pixels past the
                         // picture's right edge stay blank.
                         std::ranges::fill(out, quillmere_render::kAbsentIndex);
                         const std::uint64_t py = *y * kTileSide + ty;
                         // Rows below the picture stay absent; for example, with height 300 and y
                         // 1, tile rows 44 to 255 are blank.
                         if (py >= size.height) return;
                         renderer->render_row(static_cast<std::uint32_t>(py), row);
                         std::copy(row.begin() + static_cast<std::ptrdiff_t>(x0),
                                   row.begin() + static_cast<std::ptrdiff_t>(x1), out.begin());
                       });
  if (!png) return failure(png.error());
  auto tile = std::make_shared<const std::string>(std::move(*png));
  // A request running at the same time may render the same tile; add keeps whichever was stored
  // first.
  tiles.add(key, tile);
  return body_response("image/png", *tile);
}

// Answers a store's log and the history of one entry across its versions. The store's mutex is
// held for the whole call, so requests on one store run one at a time.
Response Explorer::State::store_api(const ServedStore& s, const Target& t) const {
  const auto& seg = t.segments;
  std::string doc;
  std::lock_guard lock(s.mutex);
  if (seg[3] == "log" && seg.size() == 4) {
    if (auto r = store_log_report(s.store, *make_document_printer(doc)); !r) return failure(r.error());
    return json_response(200, std::move(doc));
  }
  if (seg[3] == "history" && seg.size() == 5) {
    // The id is only validated here; args carries it as text.
    if (auto id = quillmere_dat::parse_id_auto(seg[4]); !id) return error_response(400, report_text(id.error()));
    StoreHistoryArgs args;
    args.store = s.name;
    args.id = seg[4];
    args.ns = optional_param(t, "namespace");
    args.json = true;
    auto r = store_history_report(s.store, args, *make_document_printer(doc));
    // An entry no version holds is the client's miss, as a lookup's is.
    if (!r) return error_response(r.error().kind ? 500 : 404, report_text(r.error()));
    return json_response(200, std::move(doc));
  }
  return error_response(404, "No such API route");
}

// Compares two served containers, chosen by index, with the diff report. The namespace, records,
// ids and type parameters are filled into DiffArgs as a --json run would fill them.
Response Explorer::State::diff(const Target& t) const {
  const auto old_text = t.param("old"), new_text = t.param("new");
  if (!old_text || !new_text) return error_response(400, "A diff needs old= and new=, the indexes of two served containers");
  // old and new are indexes as /api/containers lists them.
  const Served* a = served_at(*old_text);
  const Served* b = served_at(*new_text);
  if (!a || !b) return error_response(404, "No such served container");
  if (a->database || b->database) return error_response(400, "A database sql wrote is only searched, not compared");
  DiffArgs args;
  args.old_path = a->name;
  args.new_path = b->name;
  args.ns = optional_param(t, "namespace");
  args.json = true;
  args.jobs = jobs;
  // records=0 turns record comparison off; any other value, or none, leaves it on.
  args.records = t.param("records").value_or("1") != "0";
  auto select = parse_selection(t.param("ids").value_or(""), t.param("type").value_or(""));
  if (!select) return error_response(400, select.error());
  args.select = std::move(*select);
  // Both providers are opened before the namespace check, since that check reads their namespace
  // tables.
  const auto pa = provider_of(*a);
  if (!pa) return error_response(500, report_text(pa.error()));
  const auto pb = provider_of(*b);
  if (!pb) return error_response(500, report_text(pb.error()));
  // A namespace a side does not hold is a lookup that finds nothing, as on the entries page.
  if (args.ns) {
    const auto label = quillmere_dat::archive::ResourceNamespace::create(*args.ns);
    // Each side is checked. A side without namespaces, or a label that does not parse, is left to
    // the report.
    for (const auto& [side, provider] : {std::pair(a, *pa), std::pair(b, *pb)}) {
      const auto& container = provider->container();
      if (!label || !container.namespaced()) continue;
      const auto& groups = container.namespaces();
      if (std::none_of(groups.begin(), groups.end(), [&](const auto& g) { return g.ns == *label; }))
        return error_response(404, fmt::format("Namespace {} not found in {}", *args.ns, quillmere_dat::quoted(side->name)));
    }
  }
  std::string doc;
  if (auto r = diff_report(**pa, **pb, args, *make_document_printer(doc), false); !r) return failure(r.error());
  return json_response(200, std::move(doc));
}

}  // namespace dat_tool::serve
