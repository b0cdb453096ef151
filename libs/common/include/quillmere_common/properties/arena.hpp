#pragma once
// Storage for the properties of many objects decoded together, such as a table's records.
//
// While a decoder fills it, it hands out memory by moving a pointer and frees nothing; the
// memory goes back when the last object that shares it is gone. Sealed, it forwards new
// allocations to the global heap, so objects changed after decoding grow as any other.
//
// Sharing: allocate and deallocate may be called from several threads only once the arena is
// sealed (then the chunks are read, never changed); a decoder fills it from one thread.
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <vector>

namespace quillmere_common::properties {

class DecodeArena final : public std::pmr::memory_resource {
 public:
  // `first_chunk` is the size of the first block taken; later ones double.
  explicit DecodeArena(std::size_t first_chunk) : next_size_(first_chunk < 256 ? 256 : first_chunk) {}
  DecodeArena(const DecodeArena&) = delete;
  DecodeArena& operator=(const DecodeArena&) = delete;

  void seal() { sealed_ = true; }

 private:
  struct Chunk {
    std::unique_ptr<std::byte[]> data;
    std::size_t size;
  };

  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (sealed_) return ::operator new(bytes, std::align_val_t{align});
    void* p = take(bytes, align);
    if (p == nullptr) {
      // A block too large for the doubled size gets a chunk of its own.
      const std::size_t size = bytes + align > next_size_ ? bytes + align : next_size_;
      chunks_.push_back({std::make_unique_for_overwrite<std::byte[]>(size), size});
      next_size_ *= 2;
      cursor_ = chunks_.back().data.get();
      left_ = size;
      p = take(bytes, align);
    }
    return p;
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (!owns(p)) ::operator delete(p, bytes, std::align_val_t{align});
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  void* take(std::size_t bytes, std::size_t align) {
    void* p = cursor_;
    if (cursor_ == nullptr || std::align(align, bytes, p, left_) == nullptr) return nullptr;
    cursor_ = static_cast<std::byte*>(p) + bytes;
    left_ -= bytes;
    return p;
  }

  // A few dozen chunks at most, as each doubles.
  bool owns(const void* p) const {
    const std::less<const void*> before;
    for (const Chunk& c : chunks_)
      if (!before(p, c.data.get()) && before(p, c.data.get() + c.size)) return true;
    return false;
  }

  std::vector<Chunk> chunks_;
  std::byte* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_size_;
  bool sealed_ = false;
};

}  // namespace quillmere_common::properties
