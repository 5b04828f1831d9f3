// tools/gen_standin_exe.py: the same data gives the same images, their digests are the ones
// data/digests.txt records, the data decides the bytes, and bad data is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path data_dir = TW_STANDIN_DATA_DIR;
const char* const images[] = {"tidewright64.exe", "server64.exe"};

// Binary mode keeps every byte, so images can be compared. A file that cannot be opened gives an
// empty string, not an error; callers that compare two results have to rule that out.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces the whole file. Binary mode leaves line ends and odd bytes as given, which the
// malformed data cases need.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A temporary directory that lives as long as the object. path stays empty when creation fails,
// and the destructor then removes nothing. Keep it a local that is not copied: each copy would
// delete the same directory.
struct scratch {
    fs::path path;
    scratch() {
        std::string name = (fs::temp_directory_path() / "tw_standin_gen_XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so name holds the
        // real path afterwards.
        if (mkdtemp(name.data()) != nullptr) path = name;
    }
    ~scratch() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// status is what pclose returned, a wait status and not a plain exit code: 0 means success, and -1
// also stands for a command that could not be started.
struct command_result {
    int status;
    std::string output;
};

command_result run(const std::string& command) {
    command_result r{-1, {}};
    // Standard error is merged into the pipe, so the generator's error messages land in output,
    // where the tests look for them.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    // Reading to the end comes first: a child blocked on a full pipe would not exit, and pclose
    // waits for it.
    r.status = pclose(p);
    return r;
}

// Single quotes keep the shell from splitting or expanding the path; the path itself must not
// contain one.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs the generator without --update-digests. Digests that no longer fit the data do not make it
// fail: the_data_decides_the_bytes changes a table, keeps the old digests.txt and still expects
// status 0.
command_result generate(const fs::path& data, const fs::path& out) {
    return run(std::string(TW_PYTHON) + " " + quoted(TW_GENERATOR) + " --data " + quoted(data) + " --out " +
               quoted(out));
}

// SHA-256 by coreutils, not by the generator's own hashing.
std::string sha256_of(const fs::path& file) {
    const command_result r = run("sha256sum " + quoted(file));
    // sha256sum prints 64 hex digits and then the file name. On failure the returned text cannot
    // equal a digest, so the comparison fails and shows the reason.
    return r.status == 0 ? r.output.substr(0, 64) : "sha256sum failed: " + r.output;
}

// Gives a test its own copy of the tables, so that edits and --update-digests never touch the real
// data directory.
void copy_data(const fs::path& to) {
    fs::create_directories(to);
    for (const char* name : {"client_mapping.tsv", "server_mapping.tsv", "rva_translation.tsv", "digests.txt"})
        fs::copy_file(data_dir / name, to / name, fs::copy_options::overwrite_existing);
}

TEST(standin_generator, two_runs_give_identical_images_with_the_recorded_digests) {
    scratch a, b;
    ASSERT_FALSE(a.path.empty());
    ASSERT_FALSE(b.path.empty());
    const command_result first = generate(data_dir, a.path);
    ASSERT_EQ(first.status, 0) << first.output;
    const command_result second = generate(data_dir, b.path);
    ASSERT_EQ(second.status, 0) << second.output;

    const std::string digests = read_file(data_dir / "digests.txt");
    for (const char* image : images) {
        const std::string x = read_file(a.path / image), y = read_file(b.path / image);
        // Rules out missing or stub files, since two unreadable images would both read as "" and
        // compare equal.
        ASSERT_GT(x.size(), 0x1000u) << image;
        // EXPECT_TRUE instead of EXPECT_EQ keeps whole binary images out of the failure message.
        EXPECT_TRUE(x == y) << image << " differs between two runs";
        EXPECT_EQ(x.substr(0, 2), "MZ");
    }
    EXPECT_EQ(digests, "client " + sha256_of(a.path / "tidewright64.exe") + "\nserver " +
                           sha256_of(a.path / "server64.exe") + "\n");
}

TEST(standin_generator, update_digests_writes_the_digests_of_the_images) {
    scratch data, out;
    copy_data(data.path);
    // Starts from digests that cannot be right, so the test passes only if the generator rewrites
    // the file.
    write_file(data.path / "digests.txt", "client 0\nserver 0\n");
    const command_result r = run(std::string(TW_PYTHON) + " " + quoted(TW_GENERATOR) + " --data " +
                                 quoted(data.path) + " --out " + quoted(out.path) + " --update-digests");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(data.path / "digests.txt"), "client " + sha256_of(out.path / "tidewright64.exe") +
                                                         "\nserver " + sha256_of(out.path / "server64.exe") + "\n");
}

// A changed signature byte of the client table changes the client image there (and in that
// function's unwind information), and only there; the server image stays as it was.
TEST(standin_generator, the_data_decides_the_bytes) {
    scratch data, original, changed;
    copy_data(data.path);
    ASSERT_EQ(generate(data.path, original.path).status, 0);
    std::string client = read_file(data.path / "client_mapping.tsv");
    const auto row = client.find('\n') + 1;
    // The last tab before the end of the first data row; the signature begins right after it.
    const auto sig = client.find_last_of('\t', client.find('\n', row)) + 1;
    client[sig] = client[sig] == 'F' ? '0' : 'F';
    write_file(data.path / "client_mapping.tsv", client);
    const command_result r = generate(data.path, changed.path);
    ASSERT_EQ(r.status, 0) << r.output;

    const std::string before = read_file(original.path / "tidewright64.exe");
    const std::string after = read_file(changed.path / "tidewright64.exe");
    // The loop below indexes both images with one counter, so equal size is a precondition and not
    // just an expectation.
    ASSERT_EQ(before.size(), after.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < before.size(); ++i) differing += before[i] != after[i] ? 1 : 0;
    // The byte itself, the header checksum, and that function's own unwind information (its
    // prologue codes come from its first bytes: a slot of 4 bytes and up to 16 two-byte codes).
    EXPECT_GE(differing, 1u);
    // 5 is the signature byte plus the 4-byte checksum; 36 is the 4-byte slot plus 16 codes of 2
    // bytes.
    EXPECT_LE(differing, 5u + 36u);
    EXPECT_TRUE(read_file(original.path / "server64.exe") == read_file(changed.path / "server64.exe"));
}

struct bad_data {
    const char* name;
    const char* file;
    const char* find;      // text to replace (first occurrence), or "" to replace the whole file
    const char* replace;
    const char* message;   // part of the expected error
};

class standin_generator_bad_data : public ::testing::TestWithParam<bad_data> {};

// Damages one file of a fresh copy, runs the generator and expects three things: a failing status,
// the reason in the output, and neither image written, even though only one table is bad.
TEST_P(standin_generator_bad_data, is_refused_with_a_reason_and_writes_no_image) {
    const bad_data& c = GetParam();
    scratch data, out;
    copy_data(data.path);
    const fs::path file = data.path / c.file;
    // An empty find means the whole file: "<remove>" deletes it, any other replacement becomes its
    // full content, including the empty one.
    if (std::string(c.find).empty()) {
        if (std::string(c.replace) == "<remove>")
            fs::remove(file);
        else
            write_file(file, c.replace);
    } else {
        std::string text = read_file(file);
        const auto at = text.find(c.find);
        // Stops a case whose search text has vanished from the tables; without it the file would
        // stay undamaged.
        ASSERT_NE(at, std::string::npos) << c.find;
        text.replace(at, std::string(c.find).size(), c.replace);
        write_file(file, text);
    }
    const command_result r = generate(data.path, out.path);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out.path / "tidewright64.exe"));
    EXPECT_FALSE(fs::exists(out.path / "server64.exe"));
}

// Each replacement hits only the first match. In short_row that is the newline ending the header,
// so a row with two fields lands directly below it. In huge_rva the digits 7F are put in front of
// the number, which would turn 0x8DC720 into 0x7F8DC720.
INSTANTIATE_TEST_SUITE_P(
    cases, standin_generator_bad_data,
    ::testing::Values(
        bad_data{"missing_file", "rva_translation.tsv", "", "<remove>", "cannot read"},
        bad_data{"empty_file", "client_mapping.tsv", "", "", "header"},
        bad_data{"wrong_header", "server_mapping.tsv", "name\trva", "name\taddress", "header"},
        bad_data{"short_row", "client_mapping.tsv", "\n", "\nlog\t0x1234\n", "fields"},
        bad_data{"bad_token", "client_mapping.tsv", " ", " 4G", "signature"},
        bad_data{"bad_number", "server_mapping.tsv", "\t0x", "\t0xZZ", "not a number"},
        bad_data{"overlapping_ranges", "rva_translation.tsv", "\n0x", "\n0x0\t0x0\t0x10\n0x", "overlaps"},
        bad_data{"not_text", "rva_translation.tsv", "", "\xFF\xFE\x01 garbage", "not UTF-8"},
        bad_data{"huge_rva", "client_mapping.tsv", "\t0x", "\t0x7F", "image limit"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A PE32+ image read from a file's bytes: little-endian fields, RVAs through the section table.
struct pe_file {
    std::string bytes;
    template <class T>
    T at(std::size_t offset) const {
        // Starts at zero, and a read beyond the end returns that zero, so a truncated image shows
        // up as a failed check and not as a wild read. memcpy also copes with unaligned offsets.
        T value{};
        if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
    // The DOS header stores the file offset of the PE signature at 0x3C.
    std::size_t headers() const { return at<std::uint32_t>(0x3C); }
    // Skips the 4-byte signature and the 20-byte COFF file header.
    std::size_t optional() const { return headers() + 24; }
    // File offset of rva, or 0 when no section's file bytes hold it.
    std::size_t file_offset(std::uint32_t rva) const {
        // The section table follows the optional header, whose size is the 16-bit field at
        // headers() + 20; the section count is at headers() + 6.
        const std::size_t table = optional() + at<std::uint16_t>(headers() + 20);
        for (unsigned i = 0; i < at<std::uint16_t>(headers() + 6); ++i) {
            const std::size_t s = table + 40 * i;
            const auto va = at<std::uint32_t>(s + 12), raw = at<std::uint32_t>(s + 16), file = at<std::uint32_t>(s + 20);
            // Tests against the size of the raw data, so a section's zero-filled tail counts as
            // not held. With va=0x1000, raw=0x200 and file=0x400, the RVA 0x1010 gives 0x410 and
            // 0x1200 gives no match.
            if (rva >= va && rva < va + raw) return file + (rva - va);
        }
        // Zero is free to mean "not found" because the file begins with the DOS header, not with
        // section data.
        return 0;
    }
};

// A mapping table's functions: rva and size.
std::vector<std::pair<std::uint32_t, std::uint32_t>> mapping_functions(const fs::path& table) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> functions;
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line); // header
    while (std::getline(lines, line)) {
        // The RVA lies after the first tab and the size after the second. stoul stops at the next
        // tab, so the rest of the line needs no cutting. Lines with fewer than two tabs are
        // skipped.
        const auto first = line.find('\t');
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second != std::string::npos)
            functions.emplace_back(static_cast<std::uint32_t>(std::stoul(line.substr(first + 1), nullptr, 0)),
                                   static_cast<std::uint32_t>(std::stoul(line.substr(second + 1), nullptr, 0)));
    }
    return functions;
}

} // namespace

// Every function of each image has an entry of a standard exception directory: sorted,
// not overlapping, version 1 unwind information, the per-frame and arithmetic functions with
// their frame register (rbp) and prologue codes. A mapped function's entry spans its size in
// the mapping; one of size 0 (a leaf that needs no unwind information) has none.
TEST(standin_generator, the_exception_directory_names_every_function_in_address_order) {
    scratch out;
    ASSERT_EQ(generate(data_dir, out.path).status, 0);
    // The two RVAs per build are written out here and not taken from the tables, so they must be
    // changed by hand if those functions move.
    const struct {
        const char* image;
        const char* mapping;
        std::uint32_t per_frame, arithmetic;
    } builds[] = {{"tidewright64.exe", "client_mapping.tsv", 0x8DC720, 0x8DC7A0},
                  {"server64.exe", "server_mapping.tsv", 0x6F4540, 0x6F45C0}};
    for (const auto& build : builds) {
        SCOPED_TRACE(build.image);
        const pe_file pe{read_file(out.path / build.image)};
        // In a PE32+ optional header the data directories start at byte 112, 8 bytes each (RVA,
        // then size); index 3 is the exception directory.
        const auto directory_rva = pe.at<std::uint32_t>(pe.optional() + 112 + 3 * 8);
        const auto directory_size = pe.at<std::uint32_t>(pe.optional() + 112 + 3 * 8 + 4);
        ASSERT_NE(directory_rva, 0u);
        // An entry is three 32-bit RVAs: begin, end and unwind information.
        ASSERT_EQ(directory_size % 12, 0u);
        const std::size_t table = pe.file_offset(directory_rva);
        ASSERT_NE(table, 0u);
        std::vector<std::uint32_t> begins;
        std::map<std::uint32_t, std::uint32_t> end_of;
        // Zero lets the first entry pass the order check, whatever its address.
        std::uint32_t previous_end = 0;
        for (std::size_t i = 0; i < directory_size / 12; ++i) {
            const auto begin = pe.at<std::uint32_t>(table + 12 * i), end = pe.at<std::uint32_t>(table + 12 * i + 4);
            const auto info = pe.file_offset(pe.at<std::uint32_t>(table + 12 * i + 8));
            EXPECT_LT(begin, end);
            // Equal is allowed, because end is exclusive: a function may start exactly where the
            // one before it ends.
            EXPECT_LE(previous_end, begin) << "entry " << i << " overlaps or is out of order";
            ASSERT_NE(info, 0u);
            // The low three bits hold the version and the upper five the flags, so a plain 1 means
            // version 1 with no flag set.
            EXPECT_EQ(pe.at<std::uint8_t>(info), 1u) << "version 1, no handler, entry " << i;
            previous_end = end;
            begins.push_back(begin);
            end_of[begin] = end;
            if (begin == build.per_frame || begin == build.arithmetic) {
                // The low four bits name the register, where 5 is rbp, and the high four bits its
                // scaled offset, so the whole byte must be 5.
                EXPECT_EQ(pe.at<std::uint8_t>(info + 3), 5u) << "rbp as frame register, offset 0";
                EXPECT_EQ(pe.at<std::uint8_t>(info + 2), begin == build.per_frame ? 3u : 2u) << "unwind codes";
                EXPECT_EQ(pe.at<std::uint8_t>(info + 1), begin == build.per_frame ? 8u : 4u) << "prologue size";
            }
        }
        std::size_t leaves = 0;
        // Goes from the table to the directory only: an entry that no table row mentions is not an
        // error here.
        for (const auto& [rva, size] : mapping_functions(data_dir / build.mapping)) {
            const auto entry = end_of.find(rva);
            if (size == 0) {
                ++leaves;
                EXPECT_EQ(entry, end_of.end()) << "an entry for the leaf at 0x" << std::hex << rva;
            } else if (entry == end_of.end()) {
                ADD_FAILURE() << "no entry at 0x" << std::hex << rva;
            } else {
                // With an exclusive end, the difference is the size itself: an entry from 0x1000
                // to 0x1040 fits a size of 0x40.
                EXPECT_EQ(entry->second - rva, size) << "the entry at 0x" << std::hex << rva;
            }
        }
        // The server's table has one function of size 0.
        EXPECT_EQ(leaves, build.mapping == std::string("server_mapping.tsv") ? 1u : 0u);
        // Needed because the frame register checks run only when the loop meets these addresses;
        // if an entry were missing, they would be skipped silently. The binary search relies on
        // the ascending order checked above.
        EXPECT_TRUE(std::binary_search(begins.begin(), begins.end(), build.per_frame));
        EXPECT_TRUE(std::binary_search(begins.begin(), begins.end(), build.arithmetic));
    }
}
