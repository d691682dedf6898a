// The .npz reader: archives written here entry by entry (stored and
// deflated, with and without ZIP64 extra fields), damaged archives, and the
// real checkpoint beside the repository when it is present.
#include "tools/npz_reader.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// Writes the low 16 bits of v little-endian, low byte first: 0x0102 goes out as 02 01. Higher bits
// are dropped.
void put16(std::string &out, uint32_t v) {
    out.push_back((char)(v & 0xFF));
    out.push_back((char)((v >> 8) & 0xFF));
}
// Two put16 calls, low half first, give four little-endian bytes.
void put32(std::string &out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// The low 32 bits go first, then the high 32.
void put64(std::string &out, uint64_t v) {
    put32(out, (uint32_t)v);
    put32(out, (uint32_t)(v >> 32));
}

// A version-1 .npy file of little-endian values ("<f4" or "<f8").
std::string npy_file(const std::string &descr, const std::string &shape, const std::vector<double> &values,
                     const std::string &fortran = "False") {
    // The dict text the .npy header carries; shape is pasted in as written, so "(3,)" and "(-1,)"
    // reach the reader unchanged.
    std::string header = "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
    while ((10 + header.size() + 1) % 64 != 0) header.push_back(' ');
    // The loop above pads so that 10 prefix bytes (6 magic, 2 version, 2 length) plus header plus
    // this newline make a multiple of 64. A 70-character header gets 47 spaces: 10 + 117 + 1 =
    // 128.
    header.push_back('\n');
    // The magic bytes, then version 1.0 in the two bytes below.
    std::string out = "\x93NUMPY";
    out.push_back(1);
    out.push_back(0);
    // The length counts the padded header with its newline, in two little-endian bytes.
    put16(out, (uint32_t)header.size());
    out += header;
    // Values are written as float32 bits for "<f4" and as float64 bits for anything else, so an
    // "<i4" case with no values writes only the header.
    for (double v : values) {
        if (descr == "<f4") {
            float f = (float)v;
            uint32_t bits;
            memcpy(&bits, &f, 4);
            put32(out, bits);
        } else {
            uint64_t bits;
            memcpy(&bits, &v, 8);
            put64(out, bits);
        }
    }
    return out;
}

// One archive member: its name, its uncompressed bytes, whether it is deflated, and whether its
// directory entry moves sizes and offset into a ZIP64 extra field.
struct zip_entry_t {
    std::string name, data;
    bool deflate = false;
    bool zip64_extra = false;  // sizes as all ones in the directory, real ones in the extra field
};

// A zip archive: local headers and data, central directory, end record.
std::string zip_archive(const std::vector<zip_entry_t> &entries) {
    std::string out, directory;
    for (const zip_entry_t &e : entries) {
        std::string packed = e.data;
        if (e.deflate) {
            z_stream s = {};
            // Negative window bits give raw deflate, with no zlib header or trailer, which is what
            // zip method 8 stores.
            deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // deflateBound sizes the output so the single Z_FINISH call below completes; the
            // string is then trimmed to total_out.
            packed.resize(deflateBound(&s, e.data.size()));
            s.next_in = (Bytef *)e.data.data();
            s.avail_in = (uInt)e.data.size();
            s.next_out = (Bytef *)packed.data();
            s.avail_out = (uInt)packed.size();
            deflate(&s, Z_FINISH);
            packed.resize(s.total_out);
            deflateEnd(&s);
        }
        // The CRC is over the uncompressed bytes, as zip requires for both methods.
        const uint32_t crc = (uint32_t)crc32(0, (const Bytef *)e.data.data(), (uInt)e.data.size());
        // The local header's offset, written into the directory entry or into the ZIP64 extra
        // field.
        const uint32_t offset = (uint32_t)out.size();
        // Local header: signature, version needed 20, flags 0, method 8 or 0, time and date 0,
        // CRC, both sizes, name length, and no extra field. Real 32-bit sizes always stand here;
        // only the directory takes the ZIP64 form.
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, e.deflate ? 8 : 0);
        put32(out, 0);
        put32(out, crc);
        put32(out, (uint32_t)packed.size());
        put32(out, (uint32_t)e.data.size());
        put16(out, (uint32_t)e.name.size());
        put16(out, 0);
        out += e.name + packed;
        std::string extra;
        // ZIP64 extra block: tag 1 and 24 bytes of uncompressed size, compressed size, then local
        // header offset, the same order as the three directory fields set to all ones below.
        if (e.zip64_extra) {
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, e.data.size());
            put64(extra, packed.size());
            put64(extra, offset);
        }
        // Directory entry: signature, made-by and needed version 45, flags, method, time and date,
        // CRC, sizes, name and extra lengths, comment length, disk, internal and external
        // attributes, then the offset.
        put32(directory, 0x02014b50);
        put16(directory, 45);
        put16(directory, 45);
        put16(directory, 0);
        put16(directory, e.deflate ? 8 : 0);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, e.zip64_extra ? 0xFFFFFFFF : (uint32_t)packed.size());
        put32(directory, e.zip64_extra ? 0xFFFFFFFF : (uint32_t)e.data.size());
        put16(directory, (uint32_t)e.name.size());
        put16(directory, (uint32_t)extra.size());
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, e.zip64_extra ? 0xFFFFFFFF : offset);
        directory += e.name + extra;
    }
    // End record: signature, both disk numbers 0, the entry count twice, directory size and
    // offset, and no comment. There is no ZIP64 end record, so every offset must fit in 32 bits.
    const uint32_t directory_offset = (uint32_t)out.size();
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, (uint32_t)entries.size());
    put16(out, (uint32_t)entries.size());
    put32(out, (uint32_t)directory.size());
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

// The 240 float32 values follow i * 0.25 - 3, so index 7 holds -1.25, exact in float. The vector
// is float64, to test narrowing.
std::vector<zip_entry_t> two_arrays(bool deflate, bool zip64) {
    std::vector<double> matrix(6 * 40);
    for (size_t i = 0; i < matrix.size(); i++) matrix[i] = (double)i * 0.25 - 3;
    return {{"matrix.npy", npy_file("<f4", "(6, 40)", matrix), deflate, zip64},
            {"vector.npy", npy_file("<f8", "(3,)", {1.5, -2.0, 1e-3}), deflate, zip64}};
}

// All four combinations of stored or deflated with and without ZIP64 sizes must yield the same two
// arrays.
TEST(NpzReader, StoredDeflatedAndZip64EntriesReadTheSameArrays) {
    for (bool deflate : {false, true}) {
        for (bool zip64 : {false, true}) {
            SCOPED_TRACE(std::string(deflate ? "deflated" : "stored") + (zip64 ? ", ZIP64 sizes" : ""));
            std::vector<npy_array_t> arrays;
            std::string error;
            ASSERT_TRUE(parse_npz(zip_archive(two_arrays(deflate, zip64)), &arrays, &error)) << error;
            ASSERT_EQ(arrays.size(), 2u);
            EXPECT_EQ(arrays[0].name, "matrix");
            EXPECT_EQ(arrays[0].shape, (std::vector<int64_t>{6, 40}));
            ASSERT_EQ(arrays[0].values.size(), 240u);
            EXPECT_EQ(arrays[0].values[7], 7 * 0.25f - 3);
            const npy_array_t *vector = find_array(arrays, "vector");
            ASSERT_NE(vector, nullptr);
            EXPECT_EQ(vector->shape, (std::vector<int64_t>{3}));
            EXPECT_EQ(vector->values, (std::vector<float>{1.5f, -2.0f, 1e-3f}));  // float64 narrowed
        }
    }
}

// A file is read entry by entry: only the asked-for array comes back, with
// the same values the whole-archive parse gives; a cut file is refused.
TEST(NpzReader, FileEntriesReadOneAtATime) {
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        const std::string archive = zip_archive(two_arrays(deflate, true));
        const std::string path = temp_file_path("npz_reader_entries", ".npz");
        // The full archive, then one 30 bytes short: that drops the 22-byte end record and 8 bytes
        // of the directory, which open_npz must refuse.
        for (size_t size : {archive.size(), archive.size() - 30}) {
            FILE *file = fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            ASSERT_EQ(fwrite(archive.data(), 1, size, file), size);
            fclose(file);
            npz_file_t npz;
            std::string error;
            if (size < archive.size()) {
                EXPECT_FALSE(open_npz(path, &npz, &error));
                continue;
            }
            ASSERT_TRUE(open_npz(path, &npz, &error)) << error;
            ASSERT_EQ(npz.entries.size(), 2u);
            // Entries are looked up by array name without ".npy", so the stored file name finds
            // nothing.
            EXPECT_EQ(npz.find("matrix.npy"), nullptr);
            const npz_entry_t *entry = npz.find("vector");
            ASSERT_NE(entry, nullptr);
            npy_array_t vector;
            ASSERT_TRUE(read_npz_entry(npz.source, *entry, &vector, &error)) << error;
            EXPECT_EQ(vector.name, "vector");
            EXPECT_EQ(vector.values, (std::vector<float>{1.5f, -2.0f, 1e-3f}));
            std::vector<npy_array_t> whole;
            // The whole-archive parse is the reference; whole[0] is the matrix because it is the
            // first entry.
            ASSERT_TRUE(parse_npz(archive, &whole, &error)) << error;
            npy_array_t matrix;
            ASSERT_TRUE(read_npz_entry(npz.source, *npz.find("matrix"), &matrix, &error)) << error;
            EXPECT_EQ(matrix.shape, whole[0].shape);
            EXPECT_EQ(matrix.values, whole[0].values);
        }
        // The file is removed once per deflate pass, after both sizes used it.
        remove(path.c_str());
    }
}

// Every damage is reported, never read past: the sanitizer build checks the
// "never read past" half.
TEST(NpzReader, DamagedArchivesAreRefused) {
    const std::string good = zip_archive(two_arrays(true, false));
    std::vector<npy_array_t> arrays;
    std::string error;
    // Every seventh prefix, starting with the empty one, must be refused.
    for (size_t cut = 0; cut < good.size(); cut += 7) {
        EXPECT_FALSE(parse_npz(good.substr(0, cut), &arrays, &error)) << "cut at " << cut;
    }
    std::string flipped = good;
    // The first local header is 30 bytes plus the 10-byte name "matrix.npy", so the data starts at
    // 40 and offset 60 lies 20 bytes into it.
    flipped[60] ^= 0x10;  // inside the first entry's deflated data
    EXPECT_FALSE(parse_npz(flipped, &arrays, &error));

    // Each case wraps one bad .npy in a stored single-entry archive and requires the error text to
    // name the fault.
    struct case_t {
        const char *what;
        std::string npy;
        const char *message;
    } cases[] = {
        {"integer elements", npy_file("<i4", "(2,)", {}), "unsupported element type"},
        {"Fortran order", npy_file("<f4", "(1,)", {1.0}, "True"), "Fortran"},
        {"fewer values than the shape", npy_file("<f4", "(4,)", {1, 2, 3}), "cut .npy data"},
        {"not an npy file", std::string("hello world"), "not a .npy"},
        {"negative dimension", npy_file("<f4", "(-1,)", {}), "bad shape"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // The entry is stored, not deflated, so the .npy bytes reach the parser unchanged.
        EXPECT_FALSE(parse_npz(zip_archive({{"x.npy", c.npy}}), &arrays, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(NpzReader, ScriptureCheckpointWhenPresent) {
    const std::string path = std::string(KR_SOURCE_DIR) + "/../shared/models/scripture/weights.npz";
    // The probe only tests that the file can be opened and is closed at once; otherwise the test
    // is skipped, not failed.
    if (FILE *probe = fopen(path.c_str(), "rb")) {
        fclose(probe);
    } else {
        GTEST_SKIP() << path << " is absent (the shared checkpoint lives beside the repository)";
    }
    std::vector<npy_array_t> arrays;
    std::string error;
    // The counts and shapes checked below are those of this one checkpoint.
    ASSERT_TRUE(read_npz(path, &arrays, &error)) << error;
    EXPECT_EQ(arrays.size(), 57u);
    const npy_array_t *embedding = find_array(arrays, "embedding");
    ASSERT_NE(embedding, nullptr);
    EXPECT_EQ(embedding->shape, (std::vector<int64_t>{4096, 256}));
    const npy_array_t *down = find_array(arrays, "layers.5.down");
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->shape, (std::vector<int64_t>{256, 768}));
}

}  // namespace
