/*
 * Composes a crash's whole report in fixed buffers and hands it over at the end. The modules and
 * mods are captured first and the stack is walked next; then each section adds its lines through
 * one sink, which feeds the log text, the crash file's text or both. The file is written before
 * the log text goes out, because the log says whether the file was kept. A second entry sends a
 * single line through the same log buffer. The buffers are shared and have no lock, so calls must
 * not overlap.
 */
#include "runtime/crash/crash_writer.hpp"

#include <cstring>
#include <string_view>

#include "runtime/crash/crash_files.hpp"
#include "runtime/crash/crash_places.hpp"
#include "runtime/crash/crash_symbols.hpp"
#include "runtime/crash/crash_text.hpp"
#include "runtime/game/game_mapping.hpp"
#include "runtime/log/log_state.hpp"

namespace tw::crash {
namespace {

constexpr std::size_t max_frames = 32;
constexpr std::size_t max_modules = 512;
constexpr std::size_t code_bytes_around = 16;

// A text that grows in a fixed buffer; what does not fit is cut.
template <std::size_t Capacity>
class report_text {
public:
    // Capacity - size_ can't wrap, since size_ grows by no more than the room left. In a full
    // buffer later parts vanish without a sign, the closing line among them.
    void add(std::string_view part) noexcept {
        const std::size_t n = part.size() < Capacity - size_ ? part.size() : Capacity - size_;
        std::memcpy(bytes_ + size_, part.data(), n);
        size_ += n;
    }
    std::string_view view() const noexcept { return {bytes_, size_}; }
    void clear() noexcept { size_ = 0; }

private:
    char bytes_[Capacity] = {};
    std::size_t size_ = 0;
};

// One report at a time (the claim), on the reporting thread: the buffers are the module's own.
constinit report_text<24 * 1024> log_text;
// Four times the log's size, because the registers, the code bytes and the list of every module go
// only here.
constinit report_text<96 * 1024> file_text;
// As many units as log_text has bytes. UTF-8 never turns into more UTF-16 units than it had bytes,
// so a full log text still fits.
constinit wchar_t console_text[24 * 1024];
// The snapshot that every address in the report is looked up in. write_report fills it before
// anything asks for a place; until then the count is 0 and each lookup finds no module.
constinit loaded_module modules[max_modules];
constinit std::size_t module_count = 0;
// Pointers to the mods' own records, not copies: mod_lines reads the state and worker thread
// through them while the report is being written.
constinit const family_module* mods[max_family_modules];
constinit std::size_t mod_count = 0;

enum class where { both, log_only, file_only };

class report_lines {
public:
    // The prefix is built once, so all log lines of one report carry the same time, such as
    // "09:05:07 [name] ".
    report_lines(const writer_identity& self, const SYSTEMTIME& now) noexcept {
        prefix_.two_digits(now.wHour).text(":").two_digits(now.wMinute).text(":").two_digits(now.wSecond).text(" [");
        prefix_.c_text(self.module_name, 64).text("] ");
    }
    // Log lines get the prefix and "\n", crash file lines no prefix and "\r\n". A line is not
    // cleared here, so a caller that reuses one must call clear() first or the old text comes out
    // again.
    void put(const fixed_line& line, where to = where::both) noexcept {
        if (to != where::file_only) {
            log_text.add(prefix_.view());
            log_text.add(line.view());
            log_text.add("\n");
        }
        if (to != where::log_only) {
            file_text.add(line.view());
            file_text.add("\r\n");
        }
    }

private:
    // fixed_line::text returns a fixed_line, on which two_digits can't be called; the text here
    // hides it and returns the derived type, so that the two can alternate in one chain.
    struct prefix_line : fixed_line {
        prefix_line& two_digits(unsigned value) noexcept {
            const char digits[2] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
            text(std::string_view(digits, 2));
            return *this;
        }
        prefix_line& text(std::string_view part) noexcept {
            fixed_line::text(part);
            return *this;
        }
    };
    prefix_line prefix_;
};

// Comparing the distance from base with the size avoids base + size, which could wrap, and leaves
// the first byte behind the module outside.
const family_module* mod_at(std::uintptr_t address) noexcept {
    for (std::size_t i = 0; i < mod_count; ++i)
        if (address >= mods[i]->base && address - mods[i]->base < mods[i]->size) return mods[i];
    return nullptr;
}

// " name+0x1B" for a function that a mod's symbols or a module's exports know.
void function_text(fixed_line& line, const loaded_module& m, std::uintptr_t address) noexcept {
    // The caller has found address inside m, so the difference is an offset within one image.
    const auto rva = static_cast<std::uint32_t>(address - m.base);
    symbol_hit hit;
    // A mod's symbol table is tried first, as it also knows functions that are not exported. If
    // its file isn't mapped or has no match, the exports are asked, as for any other module.
    if (const family_module* mod = mod_at(address)) {
        if (const std::uint8_t* file = mod->file.load()) hit = coff_symbol_at(file, mod->file_size.load(), rva);
    }
    if (hit.name.empty()) hit = export_symbol_at(reinterpret_cast<const std::uint8_t*>(m.base), m.size, rva);
    // Adds nothing, so the line keeps its module and offset.
    if (hit.name.empty()) return;
    char readable[256];
    const std::size_t n = readable_name(hit.name, readable, sizeof readable);
    // A name that can't be made readable, or is longer than the 256 bytes, is shown in its mangled
    // form.
    line.text(" ").text(n > 0 ? std::string_view(readable, n) : hit.name).text("+").hex(hit.offset);
}

// "module+0xOFFSET", with the function when known; a bare address outside every module.
fixed_line& place_text(fixed_line& line, std::uintptr_t address, bool with_function = true) noexcept {
    const loaded_module* m = module_at(modules, module_count, address);
    // An address in no module is padded to 16 digits, and with_function has no effect on it.
    if (m == nullptr) return line.hex(address, 16);
    line.c_text(m->name, sizeof m->name).text("+").hex(address - m->base);
    if (with_function) function_text(line, *m, address);
    return line;
}

const char* module_name_at(std::uintptr_t address) noexcept {
    const loaded_module* m = module_at(modules, module_count, address);
    return m != nullptr ? m->name : "?";
}

// GCC's C++ exception as the platform raises it: the first parameter is the unwinder's header,
// the last member of the C++ run-time's record of the throw, whose first member is the thrown
// type. Read only where the memory is there and the header says it is GCC's primary exception.
constexpr std::uint32_t gcc_cxx_exception = 0x20474343u;
constexpr std::size_t header_from_record = 80; // the unwinder's header within the record
constexpr std::uint64_t primary_exception_class = 0x474E5543432B2B00u; // "GNUCC++\0" as one number

// Follows raw pointers out of the exception record, so each step first asks whether the memory is
// readable and gives up without a line if not. The path is header, record, type object, name text.
void thrown_type_line(report_lines& out, const EXCEPTION_RECORD& record) noexcept {
    if (record.NumberParameters < 1) return;
    const std::uintptr_t header = record.ExceptionInformation[0];
    // The first test keeps the subtraction from wrapping. The range asked for is 88 bytes: the 80
    // before the header and the 8 of the class mark at its start.
    if (header < header_from_record || !readable(header - header_from_record, header_from_record + 8)) return;
    std::uint64_t exception_class = 0;
    std::memcpy(&exception_class, reinterpret_cast<const void*>(header), sizeof exception_class);
    // An exception rethrown through std::exception_ptr carries another class value and another
    // record layout, so the type must not be read from it in this way.
    if (exception_class != primary_exception_class) return;
    std::uintptr_t type = 0;
    std::memcpy(&type, reinterpret_cast<const void*>(header - header_from_record), sizeof type);
    std::uintptr_t name = 0;
    if (type == 0 || !readable(type, 16)) return;
    std::memcpy(&name, reinterpret_cast<const void*>(type + 8), sizeof name); // after the vtable pointer
    if (name == 0 || !readable(name, 1)) return;
    const char* raw = reinterpret_cast<const char*>(name);
    // GCC puts a '*' before type names that are to be compared by address; it is not part of the
    // mangled name.
    if (*raw == '*') ++raw;
    std::size_t length = 0;
    while (length < 200 && readable(name + length, 1) && raw[length] != '\0') ++length;
    // A length of 200 means that no end was found within the limit, so the bytes are not taken for
    // a name.
    if (length == 0 || length == 200) return;
    // Type names lack the "_Z" that readable_name asks for. "St13runtime_error" becomes
    // "_ZSt13runtime_error" and is shown as "std::runtime_error". The array holds the two bytes
    // and up to 199 of the name.
    char mangled[204] = "_Z";
    std::memcpy(mangled + 2, raw, length);
    char readable_type[200];
    const std::size_t n = readable_name(std::string_view(mangled, length + 2), readable_type, sizeof readable_type);
    fixed_line line;
    out.put(line.text("  Thrown: ").text(n > 0 ? std::string_view(readable_type, n) : std::string_view(raw, length)));
}

void first_lines(report_lines& out, const crash_request& r) noexcept {
    fixed_line line;
    line.text("ERROR in thread ").dec(r.thread_id).text(": ");
    // These two kinds have no exception record, so their text comes from cause; the return keeps
    // the empty record below from being read as an exception.
    if (r.kind == crash_kind::terminate || r.kind == crash_kind::abort) {
        out.put(line.c_text(r.cause[0], sizeof r.cause[0]));
        if (r.cause[1][0] != '\0') {
            line.clear();
            out.put(line.text("  ").c_text(r.cause[1], sizeof r.cause[1]));
        }
        return;
    }
    const auto code = static_cast<std::uint32_t>(r.record.ExceptionCode);
    out.put(line.text("unhandled exception ").hex(code, 8).text(" (").text(exception_name(code)).text(")"));
    // Both codes carry the kind of access in the first parameter and the address in the second.
    // The count is checked because whoever raises an exception chooses how many parameters it has.
    if ((code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) && r.record.NumberParameters >= 2) {
        line.clear();
        out.put(line.text("  Access: ").text(access_kind(r.record.ExceptionInformation[0])).text(" at ")
                    .hex(r.record.ExceptionInformation[1], 16));
    }
    if (code == gcc_cxx_exception) thrown_type_line(out, r.record);
    // Every fast-fail exit arrives with this status, whatever its reason, so the name "stack
    // buffer overrun" may mislead; the first parameter holds the actual reason.
    if (code == STATUS_STACK_BUFFER_OVERRUN && r.record.NumberParameters >= 1) {
        line.clear();
        out.put(line.text("  Fast-fail code: ").dec(static_cast<std::int64_t>(r.record.ExceptionInformation[0])));
    }
}

// Two passes, so that a mod with a frame of its own wins over a hook stub even when the stub comes
// earlier in the list. Only if no frame lies in a mod does the first stub whose caller is a mod
// decide.
void culprit_line(report_lines& out, const stack_frame* frames, std::size_t count) noexcept {
    fixed_line line;
    line.text("  Culprit: ");
    for (std::size_t i = 0; i < count; ++i) {
        if (mod_at(frames[i].address) != nullptr) {
            out.put(line.c_text(module_name_at(frames[i].address), 96).text(" (the first mod on the stack)"));
            return;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const stub_place stub = stub_at(frames[i].address);
        if (stub.block != 0 && mod_at(stub.caller) != nullptr) {
            out.put(line.c_text(module_name_at(stub.caller), 96).text(" (its hook stub is on the stack)"));
            return;
        }
    }
    out.put(line.text("no mod is on the stack"));
}

// Each frame gets one line, in the order the walk gave them. A frame in a hook stub is described
// by the stub's target and the module that placed it; all others go through place_text.
void stack_lines(report_lines& out, const stack_frame* frames, std::size_t count) noexcept {
    fixed_line line;
    out.put(line.text("  Stack:"));
    for (std::size_t i = 0; i < count; ++i) {
        line.clear();
        line.text("    ");
        const stub_place stub = stub_at(frames[i].address);
        if (stub.block != 0) {
            line.hex(frames[i].address, 16).text(" hook stub for ");
            place_text(line, stub.target, false).text(", placed by ").c_text(module_name_at(stub.caller), 96);
        } else {
            place_text(line, frames[i].address);
            if (frames[i].hooked_location) line.text(" (the hooked location)");
        }
        out.put(line);
    }
}

void register_lines(report_lines& out, const crash_request& r) noexcept {
    struct named {
        const char* name;
        DWORD64 value;
    };
    const CONTEXT& c = r.context;
    // The names are padded to three characters, so that the values line up.
    const named registers[] = {{"RAX", c.Rax}, {"RBX", c.Rbx}, {"RCX", c.Rcx}, {"RDX", c.Rdx}, {"RSI", c.Rsi},
                               {"RDI", c.Rdi}, {"RBP", c.Rbp}, {"RSP", c.Rsp}, {"R8 ", c.R8},  {"R9 ", c.R9},
                               {"R10", c.R10}, {"R11", c.R11}, {"R12", c.R12}, {"R13", c.R13}, {"R14", c.R14},
                               {"R15", c.R15}, {"RIP", c.Rip}};
    fixed_line line;
    out.put(line.text("  Registers:"), where::file_only);
    for (const named& reg : registers) {
        line.clear();
        line.text("    ").text(reg.name).text(" ").hex(reg.value, 16);
        // A value that points into a module or a hook stub gets its place after the number, which
        // shows registers holding code addresses or static data.
        if (module_at(modules, module_count, reg.value) != nullptr || stub_at(reg.value).block != 0) {
            line.text("  ");
            place_text(line, reg.value);
        } else if (reg.value < r.stack_base && reg.value >= c.Rsp - 0x10000 && reg.value > 0x10000) {
            // Marks values from 0x10000 below RSP up to the stack's base; small numbers are left
            // out. With RSP 0x14F000 and base 0x150000, 0x14F800 is marked and 0x13E000 is not.
            line.text("  stack");
        }
        out.put(line, where::file_only);
    }
    line.clear();
    out.put(line.text("    EFLAGS ").hex(c.EFlags, 8), where::file_only);
}

// Shows 16 bytes before the address and 16 from it on, with "|" in front of the byte at the
// address itself.
void code_bytes_line(report_lines& out, std::uintptr_t at) noexcept {
    fixed_line line;
    line.text("  Code at ").hex(at, 16).text(":");
    bool any = false;
    // For an address below 16, as after a call through a null pointer, the start wraps to a huge
    // value, the loop doesn't run and no line is written.
    for (std::uintptr_t p = at - code_bytes_around; p < at + code_bytes_around; ++p) {
        if (p == at) line.text(" |");
        // Asked for each byte, because the range can cross from a mapped page into one that is
        // not.
        if (!readable(p, 1)) {
            line.text(" ??");
            continue;
        }
        any = true;
        const unsigned byte = *reinterpret_cast<const volatile std::uint8_t*>(p);
        const char digits[3] = {' ', "0123456789ABCDEF"[byte >> 4], "0123456789ABCDEF"[byte & 0xF]};
        line.text(std::string_view(digits, 3));
    }
    if (any) out.put(line, where::file_only);
}

void mod_lines(report_lines& out, const crash_request& r) noexcept {
    fixed_line line;
    out.put(line.text("  Mod modules loaded: ").dec(static_cast<std::int64_t>(mod_count)));
    for (std::size_t i = 0; i < mod_count; ++i) {
        const family_module& m = *mods[i];
        line.clear();
        line.text("    ");
        place_text(line, m.base, false).text(" \"").c_text(m.name, 64).text("\" ");
        module_state_view state;
        if (m.read_state != nullptr) m.read_state(state);
        // The test against 0 keeps a request without a thread id from matching a mod whose worker
        // thread is still 0.
        const bool its_thread = m.worker_thread.load() == r.thread_id && r.thread_id != 0;
        // The order of the cases matters: an inconsistent state must not be quoted at all, and a
        // module that has shut down is reported as such even if its thread id matches. A crashed
        // worker with a state other than 0 falls through to the normal line with its message.
        if (!state.consistent) {
            line.text("state unavailable");
        } else if (state.shut_down) {
            line.text("shut down (its last status: state=").dec(state.state).text(")");
        } else if (its_thread && state.state == 0) {
            line.text("ended: its thread ended with this crash (its last status: state=0)");
        } else {
            line.text("state=").dec(state.state).text(" ").c_text(state.message, sizeof state.message);
        }
        out.put(line);
    }
}

// Base, size and time have fixed widths, so the columns line up; the name, whose length varies,
// comes last.
void module_lines(report_lines& out) noexcept {
    fixed_line line;
    out.put(line.text("  Modules loaded: ").dec(static_cast<std::int64_t>(module_count)), where::file_only);
    for (std::size_t i = 0; i < module_count; ++i) {
        line.clear();
        line.text("    ").hex(modules[i].base, 16).text(" size ").hex(modules[i].size, 8).text(" time ");
        line.hex(modules[i].timestamp, 8).text(" ").c_text(modules[i].name, sizeof modules[i].name);
        out.put(line, where::file_only);
    }
}

void header_lines(report_lines& out, const writer_identity& self, const SYSTEMTIME& now) noexcept {
    fixed_line line;
    out.put(line.text("Tidewright crash report"), where::file_only);
    line.clear();
    line.text("Process ").dec(GetCurrentProcessId()).text(", ").dec(now.wYear).text("-");
    // dec() doesn't pad, so tens and units are written separately: month 3 gives "0" and "3".
    line.dec(now.wMonth / 10).dec(now.wMonth % 10).text("-").dec(now.wDay / 10).dec(now.wDay % 10).text(" ");
    line.dec(now.wHour / 10).dec(now.wHour % 10).text(":").dec(now.wMinute / 10).dec(now.wMinute % 10).text(":");
    line.dec(now.wSecond / 10).dec(now.wSecond % 10).text(", written by the mod ").c_text(self.module_name, 64);
    out.put(line, where::file_only);
    line.clear();
    line.text("Game: ");
    // The snapshot's first entry is taken for the game itself. If the snapshot is empty, only the
    // mapping part of the line is written.
    if (module_count > 0) {
        line.c_text(modules[0].name, sizeof modules[0].name).text(" at ").hex(modules[0].base, 16).text(" time ");
        line.hex(modules[0].timestamp, 8).text(", ");
    }
    line.text("mapping ").text(game::mapping_version).text(" build ").text(game::mapping_build);
    out.put(line.text(self.mapping_ok ? ": the game matches it" : ": the game does not match it"), where::file_only);
}

// Does nothing without a console. The text is converted to UTF-16 first because WriteConsoleW
// takes that, and a failed conversion gives 0 and writes nothing.
void write_console(std::string_view bytes) noexcept {
    void* console = __atomic_load_n(&log::console_out, __ATOMIC_ACQUIRE);
    if (console == nullptr || bytes.empty()) return;
    constexpr int units = static_cast<int>(sizeof console_text / sizeof console_text[0]);
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), console_text, units);
    DWORD written = 0;
    if (n > 0) WriteConsoleW(console, console_text, static_cast<DWORD>(n), &written, nullptr);
}

} // namespace

void write_report(const crash_request& r, const crash_chain& chain, const writer_identity& self,
                  HANDLE append_mutex) noexcept {
    // The buffers outlive the call, so text from an earlier line or report has to go first.
    log_text.clear();
    file_text.clear();
    // Must come before the first line that names a place: module_at, mod_at and the culprit search
    // all work on these two lists.
    module_count = snapshot_modules(modules, max_modules);
    mod_count = chain.modules(mods, max_family_modules);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    report_lines out(self, now);

    // The walk gets its own copy, so the registers at the fault stay as they were for
    // register_lines.
    CONTEXT walk = r.context;
    stack_frame frames[max_frames];
    const std::size_t count = walk_stack(walk, r.stack_base, frames, max_frames);

    header_lines(out, self, now);
    first_lines(out, r);
    fixed_line line;
    // An exception's record names the faulting address. The other kinds leave the record zeroed,
    // so the instruction pointer of the captured context stands in.
    const std::uintptr_t at = r.kind == crash_kind::exception || r.kind == crash_kind::stack_overflow
                                  ? reinterpret_cast<std::uintptr_t>(r.record.ExceptionAddress)
                                  : r.context.Rip;
    out.put(place_text(line.text("  At: "), at));
    culprit_line(out, frames, count);
    stack_lines(out, frames, count);
    register_lines(out, r);
    code_bytes_line(out, at);
    mod_lines(out, r);
    module_lines(out);

    char name[crash_file_name_size];
    crash_file_name(now, GetCurrentProcessId(), name);
    line.clear();
    // Added before the file is written, so that a crash file without this line was cut short. The
    // log gets its own closing line later, after the one about the file.
    out.put(line.text("  End of the crash report."), where::file_only);
    // The result decides what the log says next, which is why the log text can't be sent out
    // earlier.
    const bool kept = write_crash_file(name, file_text.view().data(), file_text.view().size());
    line.clear();
    line.text("  Crash file: ");
    if (kept) line.c_text(name, sizeof name).text(" (beside this log)");
    else line.text("could not be written");
    out.put(line, where::log_only);
    line.clear();
    out.put(line.text("  End of the crash report."), where::log_only);

    write_console(log_text.view());
    append_to_log_file(log_text.view().data(), log_text.view().size(), append_mutex);
}

// Uses only the log buffer and leaves the crash file's text and the module lists alone. It clears
// that buffer first, so it must not run while a report is being composed. Text beyond one line's
// capacity is cut.
void write_log_line(const char* text, const writer_identity& self, HANDLE append_mutex) noexcept {
    log_text.clear();
    SYSTEMTIME now{};
    GetLocalTime(&now);
    report_lines out(self, now);
    fixed_line line;
    out.put(line.c_text(text, fixed_line::capacity), where::log_only);
    write_console(log_text.view());
    append_to_log_file(log_text.view().data(), log_text.view().size(), append_mutex);
}

} // namespace tw::crash
