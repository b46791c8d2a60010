// SecretText's bytes, kept in secret pages. Small blocks (a password, a
// token, an AUTH command) come from slabs of such pages, one slab per size
// class; a larger block has pages of its own. Every block is wiped before
// it is taken back. The slabs go back to the system once no block of theirs
// is in use, so a module that is unloaded after its last control leaves
// nothing mapped.

#include <korvex/platform/secret_text.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include <korvex/platform/secret_pages.h>

namespace korvex::platform {
namespace {

constexpr std::size_t kSmallestBlock = 64;
constexpr int kClasses = 6;  // 64, 128, ..., 2048 bytes
constexpr std::size_t kLargestBlock = kSmallestBlock << (kClasses - 1);
constexpr std::size_t kSlabBytes = 64 * 1024;
// The front of a slab holds the link to the next; the blocks follow.
constexpr std::size_t kSlabHeader = kSmallestBlock;

struct FreeBlock {
  FreeBlock* next;
};
struct SlabHeader {
  SlabHeader* next;
};

std::size_t RoundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

class SecretPool {
 public:
  // Gives a block of at least `size` bytes and says how large it is.
  char* Take(std::size_t size, std::size_t& granted) {
    if (size > kLargestBlock) {
      granted = RoundUp(size, SecretPageSize());
      if (granted < size) throw std::bad_alloc();
      void* pages = MapSecretPages(granted);
      if (pages == nullptr) throw std::bad_alloc();
      return static_cast<char*>(pages);
    }
    int size_class = 0;
    while ((kSmallestBlock << size_class) < size) ++size_class;
    granted = kSmallestBlock << size_class;
    std::lock_guard<std::mutex> lock(mutex_);
    char* block = nullptr;
    if (FreeBlock* free_block = free_[size_class]) {
      free_[size_class] = free_block->next;
      free_block->next = nullptr;
      block = reinterpret_cast<char*>(free_block);
    } else {
      // Carved from the class's newest slab as needed: a page is touched
      // only when a block on it is first taken.
      Carving& carving = carving_[size_class];
      if (carving.next == nullptr || carving.end - carving.next < static_cast<std::ptrdiff_t>(granted)) {
        if (!AddSlab(size_class)) throw std::bad_alloc();
      }
      block = carving.next;
      carving.next += granted;
    }
    ++in_use_;
    return block;
  }

  // Takes back a wiped block of `granted` bytes.
  void Give(char* block, std::size_t granted) {
    if (granted > kLargestBlock) {
      UnmapSecretPages(block, granted);
      return;
    }
    int size_class = 0;
    while ((kSmallestBlock << size_class) < granted) ++size_class;
    std::lock_guard<std::mutex> lock(mutex_);
    auto* free_block = reinterpret_cast<FreeBlock*>(block);
    free_block->next = free_[size_class];
    free_[size_class] = free_block;
    if (--in_use_ == 0) ReleaseSlabs();
  }

 private:
  bool AddSlab(int size_class) {
    const std::size_t bytes = RoundUp(kSlabBytes, SecretPageSize());
    void* pages = MapSecretPages(bytes);
    if (pages == nullptr) return false;
    auto* header = static_cast<SlabHeader*>(pages);
    header->next = slabs_;
    slabs_ = header;
    const std::size_t block_size = kSmallestBlock << size_class;
    carving_[size_class].next = static_cast<char*>(pages) + std::max(kSlabHeader, block_size);
    carving_[size_class].end = static_cast<char*>(pages) + bytes;
    return true;
  }

  void ReleaseSlabs() {
    const std::size_t bytes = RoundUp(kSlabBytes, SecretPageSize());
    while (slabs_ != nullptr) {
      SlabHeader* next = slabs_->next;
      WipeMemory(slabs_, sizeof(SlabHeader));
      UnmapSecretPages(slabs_, bytes);
      slabs_ = next;
    }
    std::fill(std::begin(free_), std::end(free_), nullptr);
    std::fill(std::begin(carving_), std::end(carving_), Carving{});
  }

  struct Carving {
    char* next = nullptr;
    char* end = nullptr;
  };

  std::mutex mutex_;
  FreeBlock* free_[kClasses] = {};
  Carving carving_[kClasses] = {};
  SlabHeader* slabs_ = nullptr;
  std::size_t in_use_ = 0;
};

// Never destroyed: a SecretText that outlives the others (a static of the
// host's) still gives its block back to a pool that stands.
SecretPool& Pool() {
  alignas(SecretPool) static unsigned char storage[sizeof(SecretPool)];
  static SecretPool* pool = new (storage) SecretPool();
  return *pool;
}

}  // namespace

SecretText::~SecretText() {
  if (data_ == nullptr) return;
  WipeMemory(data_, capacity_ + 1);
  Pool().Give(data_, capacity_ + 1);
}

void SecretText::Swap(SecretText& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

void SecretText::Reserve(std::size_t size) {
  if (data_ != nullptr && size <= capacity_) return;
  if (size + 1 == 0) throw std::bad_alloc();
  std::size_t granted = 0;
  char* grown = Pool().Take(std::max(size + 1, 2 * size_ + 1), granted);
  std::memset(grown, 0, granted);
  if (data_ != nullptr) {
    std::memcpy(grown, data_, size_);
    WipeMemory(data_, capacity_ + 1);
    Pool().Give(data_, capacity_ + 1);
  }
  data_ = grown;
  capacity_ = granted - 1;
}

void SecretText::Assign(std::string_view value) {
  if (data_ != nullptr && value.size() <= capacity_) {
    // The value may stand in this text's own bytes.
    std::memmove(data_, value.data(), value.size());
    if (size_ > value.size()) WipeMemory(data_ + value.size(), size_ - value.size());
    size_ = value.size();
    data_[size_] = '\0';
    return;
  }
  if (value.empty()) return;
  SecretText fresh;
  fresh.Reserve(value.size());
  std::memcpy(fresh.data_, value.data(), value.size());
  fresh.size_ = value.size();
  Swap(fresh);  // the old value goes with `fresh`, which wipes it
}

void SecretText::Append(std::string_view more) {
  if (more.empty()) return;
  if (data_ == nullptr || size_ + more.size() > capacity_) {
    if (size_ + more.size() < size_) throw std::bad_alloc();
    // `more` may stand in this text's own bytes, which the growth moves.
    SecretText grown;
    grown.Reserve(std::max(size_ + more.size(), 2 * (size_ + more.size())));
    std::memcpy(grown.data_, data(), size_);
    std::memcpy(grown.data_ + size_, more.data(), more.size());
    grown.size_ = size_ + more.size();
    Swap(grown);
    return;
  }
  std::memmove(data_ + size_, more.data(), more.size());
  size_ += more.size();
  data_[size_] = '\0';
}

void SecretText::Clear() {
  if (data_ == nullptr) return;
  WipeMemory(data_, size_);
  size_ = 0;
}

}  // namespace korvex::platform
