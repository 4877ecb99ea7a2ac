// The PNG writer's files read back by libvips and checked chunk by chunk:
// every CRC, and the zlib stream's own checksum over the joined bands.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>

#include "cli_support.hpp"
#include "png_writer.hpp"

namespace lentavo::clitest {
namespace {

// PNG stores lengths and CRCs with the most significant byte first, so the bytes 00 00 01 2C read
// as 300. Going through unsigned char keeps bytes of 0x80 and above from turning negative where
// char is signed.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | static_cast<unsigned char>(s[at + 3]);
}

struct Chunks {
  // Kept in file order, repeats included, so the tests can check the first and last chunk and
  // count the IDATs.
  std::vector<std::string> types;
  std::string idat;  // all IDAT data joined
  int bad_crcs = 0;
};

Chunks chunks_of(const std::string& file) {
  Chunks c;
  // The walk starts after the 8-byte PNG signature. A chunk without data, such as IEND, still
  // takes 12 bytes: length, type and CRC.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t n = be32(file, at);
    const std::string type = file.substr(at + 4, 4);
    const auto* p = reinterpret_cast<const Bytef*>(file.data() + at + 4);
    // A chunk's CRC covers its type and data but not its length, hence n + 4 bytes from the type
    // on; the stored value follows the data.
    if (crc32(0L, p, n + 4) != be32(file, at + 8 + n)) ++c.bad_crcs;
    // One zlib stream runs across the IDAT chunks, so a single piece could not be inflated by
    // itself.
    if (type == "IDAT") c.idat += file.substr(at + 8, n);
    c.types.push_back(type);
    at += 12 + n;
  }
  return c;
}

// inflate checks the stream's Adler-32 at its end.
bool inflates_to(const std::string& z, std::size_t expected) {
  // The spare byte exposes a stream that is too long: one extra byte gives n == expected + 1, and
  // more than that makes uncompress fail for lack of room.
  std::vector<std::uint8_t> out(expected + 1);
  uLongf n = static_cast<uLongf>(out.size());
  return uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(z.data()), static_cast<uLong>(z.size())) == Z_OK &&
         n == expected;
}

TEST(PngWriter, BandsJoinIntoOneValidStreamForEveryLayout) {
  const std::string dir = scratch("png_writer");
  struct Case {
    int channels, sample_bytes, height, threads;
  } cases[] = {
      {1, 1, 300, 4}, {2, 1, 300, 3}, {3, 1, 257, 5}, {4, 1, 300, 4},
      {3, 2, 300, 4}, {4, 2, 130, 2}, {1, 2, 63, 8},  // too few rows for a second band
      {3, 1, 700, 3},  // more bands than threads
      {4, 1, 1, 4},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.channels) + "x" + std::to_string(8 * c.sample_bytes) + " h" +
                             std::to_string(c.height) + " t" + std::to_string(c.threads);
    cli::Raster r;
    r.width = 37;
    r.height = c.height;
    r.channels = c.channels;
    r.sample_bytes = c.sample_bytes;
    // The fixture is widened by the sample size so that its bytes fill the raster exactly: 37
    // pixels of three 16-bit samples need 222 bytes a row.
    const Image pattern = make_fixture(r.width * c.sample_bytes, r.height, c.channels, 17u);
    r.data = pattern.data;
    cli::PngChunks meta;
    meta.icc = std::vector<std::uint8_t>(300, 7);
    meta.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    meta.xres = meta.yres = 11.811;  // 300 per inch
    const std::string path = dir + "/w.png";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Bands of 64 rows, fetched on every thread and written in order.
    std::atomic<int> readers{0};
    const std::size_t stride = static_cast<std::size_t>(r.width) * c.channels * c.sample_bytes;
    cli::PngPixels pixels{r.width, r.height, r.channels, r.sample_bytes, [&] {
                            ++readers;
                            return cli::RowReader([&](int y0, int y1, std::size_t* s) {
                              // Bands start at multiples of 64 and only the last may be shorter:
                              // at height 257 it is the single row 256.
                              EXPECT_TRUE(y0 % 64 == 0 && y1 - y0 <= 64 && y1 <= r.height) << y0 << " " << y1;
                              *s = stride;
                              return r.data.data() + static_cast<std::size_t>(y0) * stride;
                            });
                          }, {}, 64};
    cli::write_png(f, pixels, meta, 2, c.threads);
    // Closing flushes what stdio still buffers; the file is read back only after that.
    std::fclose(f);
    EXPECT_LE(readers.load(), c.threads) << name;

    const Chunks ch = chunks_of(slurp(path));
    EXPECT_EQ(ch.bad_crcs, 0) << name;
    EXPECT_EQ(ch.types.front(), "IHDR") << name;
    EXPECT_EQ(ch.types.back(), "IEND") << name;
    // Each PNG row is preceded by its filter byte, so 222 bytes of samples become 223 in the
    // stream.
    const std::size_t row = static_cast<std::size_t>(r.width) * c.channels * c.sample_bytes + 1;
    EXPECT_TRUE(inflates_to(ch.idat, row * static_cast<std::size_t>(r.height))) << name;
    const auto idats = std::count(ch.types.begin(), ch.types.end(), "IDAT");
    // One IDAT per band, rounded up: 257 rows give 5, 63 rows give 1.
    EXPECT_EQ(idats, (c.height + 63) / 64) << name;

    const Image back = read_raw(path);
    EXPECT_EQ(back.width, r.width) << name;
    EXPECT_EQ(back.bpp, c.channels * c.sample_bytes) << name;
    EXPECT_TRUE(back.data == r.data) << name;  // libvips hands back native-order samples
    VImage v = VImage::new_from_file(path.c_str());
    // The file holds whole pixels per metre, here 11811, which libvips turns back into pixels per
    // millimetre.
    EXPECT_NEAR(v.xres(), 11.811, 0.001) << name;
  }
}

// The split into bands, and so every byte of the file, is the same on any
// thread count: a small photo and one of several 2 MiB bands.
TEST(PngWriter, FileIsTheSameForAnyThreadCount) {
  const std::string dir = scratch("png_writer_threads");
  for (const int height : {300, 1500}) {
    cli::Raster r;
    r.width = 1000;
    r.height = height;
    r.channels = 4;
    r.sample_bytes = 1;
    r.data = make_fixture(r.width, r.height, r.channels, 29u).data;
    std::string first;
    // One thread must come first, as its file is the reference for the others.
    for (const int threads : {1, 3, 8}) {
      const std::string path = dir + "/t" + std::to_string(threads) + ".png";
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      cli::write_png(f, r, cli::PngChunks{}, 6, threads, {});
      std::fclose(f);
      const std::string bytes = slurp(path);
      if (threads == 1) {
        first = bytes;
        const Chunks ch = chunks_of(bytes);
        EXPECT_TRUE(inflates_to(ch.idat, static_cast<std::size_t>(r.width * 4 + 1) * height)) << height;
        // Even 300 rows, about 1.2 MB unpacked, must be split; with a single band the comparison
        // across thread counts would show nothing about joining.
        EXPECT_GT(std::count(ch.types.begin(), ch.types.end(), "IDAT"), 1) << height;
      } else {
        EXPECT_TRUE(bytes == first) << "h" << height << " on " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace lentavo::clitest
