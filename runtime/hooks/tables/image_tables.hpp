#pragma once
// The game's executable image as the table hooks see it: its extent, and the import slot the
// loader filled for one function of one DLL.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

struct image_extent {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0; // begin + SizeOfImage; 0 when the headers cannot be read
};

// The extent of the loaded image at base (null: none).
image_extent image_at(const void* base) noexcept;

enum class import_lookup { found, no_such_dll, no_such_function };

// The import address table slot of function (by name) from dll (the name compared without
// regard to case) in the image at base; slot receives it when found.
import_lookup find_import_slot(const void* base, const char* dll, const char* function, void**& slot) noexcept;

} // namespace tw::hooks
