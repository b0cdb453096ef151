/*
 * Pairs the entries of two containers by key and classifies each pair as added, removed, changed
 * or damaged. PairStream::open first walks each container's index once to set aside the records
 * that break its order, keyed like any other record. next() then merges the two walks in key
 * order, taking the smallest key among both in-order heads and both set-aside maps, so an entry
 * whose record is out of order still meets its counterpart. compare_pair settles a pair from known
 * digests where it can and reads payloads only when it must, and pair_read_cost sums the cost of
 * those reads.
 */
#include "quillmere_dat/container_diff.hpp"

#include <fmt/format.h>

#include "quillmere_dat/verify.hpp"

namespace quillmere_dat {

ChainResult<PairStream> PairStream::open(const Container& old_container, const std::filesystem::path& old_path,
                                         const Container& new_container, const std::filesystem::path& new_path,
                                         const WalkOptions& options) {
  auto old_walk = EntryWalk::open(old_container, old_path, options);
  if (!old_walk) return std::unexpected(std::move(old_walk).error());
  auto new_walk = EntryWalk::open(new_container, new_path, options);
  if (!new_walk) return std::unexpected(std::move(new_walk).error());
  // When neither container has more than one group, keys leave out the namespace and entries pair
  // by id alone.
  const bool by_id_alone = old_walk->groups().size() <= 1 && new_walk->groups().size() <= 1;
  auto old_disorder = out_of_order(*old_walk, by_id_alone);
  if (!old_disorder) return std::unexpected(std::move(old_disorder).error());
  auto new_disorder = out_of_order(*new_walk, by_id_alone);
  if (!new_disorder) return std::unexpected(std::move(new_disorder).error());
  return PairStream(Side{std::move(*old_walk), std::nullopt, false, std::move(*old_disorder)},
                    Side{std::move(*new_walk), std::nullopt, false, std::move(*new_disorder)}, by_id_alone);
}

// A walk of the index alone (no payload is read) for the records that break its order.
ChainResult<std::map<PairStream::Key, WalkItem>> PairStream::out_of_order(EntryWalk walk, bool by_id_alone) {
  std::map<Key, WalkItem> found;
  for (;;) {
    auto next = walk.next();
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) return found;
    if (!(*next)->not_after) continue;
    const WalkItem& item = **next;
    // try_emplace keeps the first record under a key, so a later out-of-order record with the same
    // key is dropped.
    Key k = by_id_alone || !item.ns ? Key{std::nullopt, item.entry.id} : Key{*item.ns, item.entry.id};
    found.try_emplace(std::move(k), std::move(**next));
  }
}

ChainResult<void> PairStream::Side::fill() {
  // Loops because a run of out-of-order records yields no head; it stops at the first in-order
  // record or at the walk's end, and next() reaches the skipped records through out_of_order.
  while (!head && !done) {
    auto e = walk.next();
    if (!e) return std::unexpected(std::move(e).error());
    if (!*e) done = true;
    else if (!(*e)->not_after) head = std::move(**e);  // those out of order were set aside
  }
  return {};
}

PairStream::Key PairStream::key(const WalkItem& item) const {
  // A missing namespace (a DAT database of another dataset) sorts first.
  if (by_id_alone_ || !item.ns) return {std::nullopt, item.entry.id};
  return {*item.ns, item.entry.id};
}

// The side's entry under `k`: its record out of order when it has one (that is what is damaged),
// its in-order record otherwise; both are used up.
std::optional<WalkItem> PairStream::take(Side& side, const Key& k) {
  std::optional<WalkItem> item;
  if (side.head && key(*side.head) == k) item = std::exchange(side.head, std::nullopt);
  // When both the head and a set-aside record match, the set-aside record wins, but the head has
  // already been cleared, so neither is offered again.
  if (auto it = side.out_of_order.find(k); it != side.out_of_order.end()) {
    item = std::move(it->second);
    side.out_of_order.erase(it);
  }
  return item;
}

ChainResult<std::optional<EntryPair>> PairStream::next() {
  if (auto r = old_.fill(); !r) return std::unexpected(std::move(r).error());
  if (auto r = new_.fill(); !r) return std::unexpected(std::move(r).error());
  std::optional<Key> k;
  auto consider = [&](const Key& candidate) {
    if (!k || candidate < *k) k = candidate;
  };
  // std::map keeps each map sorted, so begin() is its smallest key. E.g. old head id 5, new head
  // id 7, new set-aside id 3: the pair for id 3 comes first, and its old side is empty because
  // neither old head nor old map holds 3.
  for (Side* side : {&old_, &new_}) {
    if (side->head) consider(key(*side->head));
    if (!side->out_of_order.empty()) consider(side->out_of_order.begin()->first);
  }
  // No head on either side and both maps empty: the stream has ended.
  if (!k) return std::optional<EntryPair>{};
  EntryPair pair{take(old_, *k), take(new_, *k)};
  return std::optional<EntryPair>(std::move(pair));
}

namespace {

struct Read {
  std::vector<std::uint8_t> payload;
  std::optional<std::string> error;
};

Read read_side(const Container& container, const WalkItem& item, archive::Decompressor* ctx) {
  // A record out of order is reported as damaged without reading its payload.
  if (item.not_after) return {{}, disorder_problem(item)};
  auto payload = container.read_payload(item.entry, ctx);
  if (!payload) return {{}, payload.error().message()};
  return {std::move(*payload), std::nullopt};
}

// The side's payload when its container knows it unread; a side in disorder is damaged, not known.
std::optional<KnownPayload> known(const Container& container, const std::optional<WalkItem>& item) {
  if (!item || item->not_after) return std::nullopt;
  return container.known_payload(item->entry);
}

}  // namespace

EntryComparison compare_pair(const Container& old_container, const Container& new_container, EntryPair pair,
                             bool keep_payloads, archive::Decompressor* ctx) {
  EntryComparison c;
  c.old_entry = std::move(pair.old_entry);
  c.new_entry = std::move(pair.new_entry);
  // Every side there known by its digest: compared unread, unless a changed pair's payloads are
  // wanted (a known payload reads back sound, so reading them changes nothing but the cost).
  const auto ka = known(old_container, c.old_entry);
  const auto kb = known(new_container, c.new_entry);
  // Each side is either known or absent; a present side that is not known falls through to
  // reading.
  if ((ka || !c.old_entry) && (kb || !c.new_entry)) {
    if (ka) c.old_size = ka->size;
    if (kb) c.new_size = kb->size;
    if (!ka) c.change = EntryChange::Added;
    else if (!kb) c.change = EntryChange::Removed;
    else if (c.old_entry->entry.type != c.new_entry->entry.type || ka->sha256 != kb->sha256)
      c.change = EntryChange::Changed;
    // Equal types and digests leave change at its default; a Changed pair with keep_payloads falls
    // through so that both payloads are read.
    if (!keep_payloads || c.change != EntryChange::Changed) return c;
  }
  // Reads replace any sizes taken from digests with the actual payload lengths.
  Read a, b;
  if (c.old_entry) {
    a = read_side(old_container, *c.old_entry, ctx);
    c.old_error = a.error;
    if (!a.error) c.old_size = a.payload.size();
  }
  if (c.new_entry) {
    b = read_side(new_container, *c.new_entry, ctx);
    c.new_error = b.error;
    if (!b.error) c.new_size = b.payload.size();
  }
  // A read error on either side outranks every other classification.
  if (c.old_error || c.new_error) c.change = EntryChange::Damaged;
  else if (!c.old_entry) c.change = EntryChange::Added;
  else if (!c.new_entry) c.change = EntryChange::Removed;
  else if (c.old_entry->entry.type != c.new_entry->entry.type || a.payload != b.payload)
    c.change = EntryChange::Changed;
  if (keep_payloads && c.change == EntryChange::Changed) {
    c.old_payload = std::move(a.payload);
    c.new_payload = std::move(b.payload);
  }
  return c;
}

std::uint64_t pair_read_cost(const Container& old_container, const Container& new_container, const EntryPair& pair) {
  std::uint64_t n = 0;
  // An absent side adds nothing; each present side adds its container's read_cost for that entry.
  if (pair.old_entry) n += old_container.read_cost(pair.old_entry->entry);
  if (pair.new_entry) n += new_container.read_cost(pair.new_entry->entry);
  return n;
}

}  // namespace quillmere_dat
