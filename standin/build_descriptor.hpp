#pragma once
// The record a stand-in game executable hands to the host DLL at its entry point: which
// build it is and where the game's locations lie in its image. tools/gen_standin_exe.py
// writes it into the image's .rdata with the same layout (little-endian, no gaps); every
// location is an RVA of this build, so the server's are already translated.
#include <cstddef>
#include <cstdint>

namespace tw::standin {

inline constexpr std::uint32_t build_descriptor_magic = 0x42535754; // "TWSB"
inline constexpr std::uint32_t build_descriptor_version = 2;
inline constexpr std::size_t text_structure_count = 4;

struct build_descriptor {
    std::uint32_t magic;                     // build_descriptor_magic
    std::uint32_t version;                   // build_descriptor_version
    std::uint32_t size;                      // sizeof(build_descriptor)
    std::uint32_t is_server;                 // 0 client, 1 dedicated server
    std::uint32_t per_frame_function_rva;    // the function the game thread runs every frame
    std::uint32_t per_frame_function_size;   // its length in bytes
    std::uint32_t text_assign_function_rva;  // assign(text object, NUL-terminated text)
    std::uint32_t text_structure_size;       // bytes of each text structure
    // The text structures of client RVAs 0xCEFDD0, 0xCF5F60, 0xCF41C0, 0xCEFE40, in this order.
    std::uint32_t text_structure_rva[text_structure_count];
    std::uint32_t current_text_object_pointer_rva; // 8-byte global: the current text object
    std::uint32_t text_object_class_rva;     // the current text object's class; 0 on the server
    std::uint32_t markable_object_class_rva; // the class word of the markable objects
    std::uint32_t frame_counter_rva;         // 8-byte counter the per-frame function increments
    std::uint32_t markable_object_table_rva; // markable_object_count objects, one per stride
    std::uint32_t markable_object_count;
    std::uint32_t markable_object_stride;
    std::uint32_t arithmetic_function_rva;   // value * factor + offset, called by the per-frame function
    std::uint32_t arithmetic_function_size;
    std::uint32_t arithmetic_result_rva;     // 8 bytes: what the per-frame function's call gave
    std::uint32_t frame_result_rva;          // 8 bytes: what the per-frame function last returned
};

static_assert(sizeof(build_descriptor) == 92, "the generator writes 92 bytes");
static_assert(offsetof(build_descriptor, text_structure_rva) == 32 &&
                  offsetof(build_descriptor, current_text_object_pointer_rva) == 48 &&
                  offsetof(build_descriptor, markable_object_stride) == 72 &&
                  offsetof(build_descriptor, frame_result_rva) == 88,
              "layout shared with tools/gen_standin_exe.py");

} // namespace tw::standin
