#include "quillmere_dat/container_diff.hpp"

#include <fmt/format.h>

namespace quillmere_dat {

PairStream::PairStream(EntryStream old_stream, EntryStream new_stream)
    : old_{std::move(old_stream), std::nullopt, false}, new_{std::move(new_stream), std::nullopt, false} {
  by_id_alone_ = old_.stream.namespace_count() <= 1 && new_.stream.namespace_count() <= 1;
}

ChainResult<void> PairStream::Side::fill() {
  if (head || done) return {};
  auto e = stream.next();
  if (!e) return std::unexpected(std::move(e).error());
  if (*e) head = std::move(**e);
  else done = true;
  return {};
}

bool PairStream::less(const EntryRef& a, const EntryRef& b) const {
  // A missing namespace (a DAT database of another dataset) sorts first.
  if (!by_id_alone_ && a.ns != b.ns) return !a.ns || (b.ns && *a.ns < *b.ns);
  return a.entry.file_id < b.entry.file_id;
}

ChainResult<std::optional<EntryPair>> PairStream::next() {
  QM_TRY_VOID(old_.fill());
  QM_TRY_VOID(new_.fill());
  EntryPair pair;
  auto take = [](Side& side) { return std::exchange(side.head, std::nullopt); };
  // A record out of order would break the walk's order: it stands alone.
  if (old_.head && old_.head->not_after) pair.old_entry = take(old_);
  else if (new_.head && new_.head->not_after) pair.new_entry = take(new_);
  else if (!old_.head && !new_.head) return std::optional<EntryPair>{};
  else if (!new_.head || (old_.head && less(*old_.head, *new_.head))) pair.old_entry = take(old_);
  else if (!old_.head || less(*new_.head, *old_.head)) pair.new_entry = take(new_);
  else {
    pair.old_entry = take(old_);
    pair.new_entry = take(new_);
  }
  return std::optional<EntryPair>(std::move(pair));
}

namespace {

struct Read {
  std::vector<std::uint8_t> payload;
  std::optional<std::string> error;
};

Read read_side(const Provider& provider, const EntryRef& entry, archive::Decompressor* ctx) {
  if (entry.not_after)
    return {{}, entry.entry.file_id == *entry.not_after
                    ? std::string("duplicate index record")
                    : fmt::format("index record out of order after {:08X}", *entry.not_after)};
  auto payload = read_entry(provider, entry, ctx);
  if (!payload) return {{}, payload.error().message()};
  return {std::move(*payload), std::nullopt};
}

}  // namespace

EntryComparison compare_pair(const Provider& old_provider, const Provider& new_provider, EntryPair pair,
                             bool keep_payloads, archive::Decompressor* ctx) {
  EntryComparison c;
  c.old_entry = std::move(pair.old_entry);
  c.new_entry = std::move(pair.new_entry);
  Read a, b;
  if (c.old_entry) {
    a = read_side(old_provider, *c.old_entry, ctx);
    c.old_error = a.error;
    if (!a.error) c.old_size = a.payload.size();
  }
  if (c.new_entry) {
    b = read_side(new_provider, *c.new_entry, ctx);
    c.new_error = b.error;
    if (!b.error) c.new_size = b.payload.size();
  }
  if (c.old_error || c.new_error) c.change = EntryChange::Damaged;
  else if (!c.old_entry) c.change = EntryChange::Added;
  else if (!c.new_entry) c.change = EntryChange::Removed;
  else if (c.old_entry->entry.type_id != c.new_entry->entry.type_id || a.payload != b.payload)
    c.change = EntryChange::Changed;
  if (keep_payloads && c.change == EntryChange::Changed) {
    c.old_payload = std::move(a.payload);
    c.new_payload = std::move(b.payload);
  }
  return c;
}

}  // namespace quillmere_dat
