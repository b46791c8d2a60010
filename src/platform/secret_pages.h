#pragma once
// Pages of memory for secrets, from the system: whole pages, zeroed, that
// the system leaves out of a core dump (Linux: MADV_DONTDUMP) or, where it
// offers that, out of its crash reports (Windows: the block is excluded from
// Windows Error Reporting). SecretText keeps its bytes in them.

#include <cstddef>

namespace korvex::platform {

// The size that MapSecretPages rounds to.
std::size_t SecretPageSize();

// `size` is a multiple of SecretPageSize(); nullptr when the system has no
// memory to give.
void* MapSecretPages(std::size_t size);

// Gives back what MapSecretPages gave, the same size; the caller has wiped it.
void UnmapSecretPages(void* pages, std::size_t size);

}  // namespace korvex::platform
