#include "png_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "lentavo/numeric.hpp"

namespace lentavo::cli {

namespace {

// Through resize and memcpy: GCC 12 warns wrongly on inserting short arrays.
void append(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, data, n);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<std::uint8_t>(v >> sh));
}

// Length, type, data and the CRC of type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t n) {
  put32(out, static_cast<std::uint32_t>(n));
  const std::size_t at = out.size();
  append(out, type, 4);
  append(out, data, n);
  put32(out, static_cast<std::uint32_t>(crc32(0L, out.data() + at, static_cast<uInt>(n + 4))));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  put_chunk(out, type, data.data(), data.size());
}

std::vector<std::uint8_t> zlib_compressed(const std::uint8_t* data, std::size_t n) {
  uLongf size = compressBound(static_cast<uLong>(n));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, data, static_cast<uLong>(n), 6) != Z_OK) throw std::bad_alloc();
  out.resize(size);
  return out;
}

std::uint8_t colour_type(int channels) {
  switch (channels) {
    case 1:
      return 0;  // gray
    case 2:
      return 4;  // gray and alpha
    case 3:
      return 2;  // RGB
    default:
      return 6;  // RGBA
  }
}

// A band of rows, filtered ("none": a zero byte before each row) and
// deflated without a zlib wrapper, ending on a byte boundary; the last band
// ends the stream.  PNG stores 16-bit samples most significant byte first.
struct Band {
  std::vector<std::uint8_t> deflated;
  uLong adler = 1;
  std::size_t length = 0;  // bytes before compression
  uLong crc = 0;           // of its IDAT chunk so far: type, header, data
};

constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest

Band deflate_band(const PngPixels& r, const RowReader& read, int y0, int y1, bool last, int level) {
  Band band;
  std::size_t stride = 0;
  const std::uint8_t* rows = read(y0, y1, &stride);
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  const std::size_t row = static_cast<std::size_t>(r.width) * r.channels * r.sample_bytes;
  std::vector<std::uint8_t> line(row + 1, 0);
  band.deflated.resize(deflateBound(&z, static_cast<uLong>((row + 1) * static_cast<std::size_t>(y1 - y0))) + 64);
  z.next_out = band.deflated.data();
  z.avail_out = static_cast<uInt>(band.deflated.size());
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* src = rows + static_cast<std::size_t>(y - y0) * stride;
    if (r.sample_bytes == 2) {
      for (std::size_t i = 0; i < row; i += 2) {
        const std::uint16_t v = *reinterpret_cast<const std::uint16_t*>(src + i);
        line[1 + i] = static_cast<std::uint8_t>(v >> 8);
        line[2 + i] = static_cast<std::uint8_t>(v & 0xffu);
      }
    } else {
      std::memcpy(line.data() + 1, src, row);
    }
    band.adler = adler32(band.adler, line.data(), static_cast<uInt>(line.size()));
    band.length += line.size();
    z.next_in = line.data();
    z.avail_in = static_cast<uInt>(line.size());
    const int flush = y + 1 < y1 ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR || z.avail_in != 0) {
      deflateEnd(&z);
      throw std::runtime_error("deflate failed");
    }
  }
  band.deflated.resize(band.deflated.size() - z.avail_out);
  deflateEnd(&z);
  band.crc = crc32(0L, reinterpret_cast<const Bytef*>("IDAT"), 4);
  if (y0 == 0) band.crc = crc32(band.crc, kZlibHeader, 2);
  band.crc = crc32(band.crc, band.deflated.data(), static_cast<uInt>(band.deflated.size()));
  return band;
}

}  // namespace

void write_png(std::FILE* f, const PngPixels& r, const PngChunks& chunks, int level, int threads,
               const std::function<void(double)>& progress) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, static_cast<std::uint32_t>(r.width));
  put32(ihdr, static_cast<std::uint32_t>(r.height));
  ihdr.push_back(static_cast<std::uint8_t>(8 * r.sample_bytes));
  ihdr.push_back(colour_type(r.channels));
  ihdr.push_back(0);  // deflate
  ihdr.push_back(0);  // adaptive filtering
  ihdr.push_back(0);  // no interlace
  put_chunk(out, "IHDR", ihdr);
  if (!chunks.icc.empty()) {
    std::vector<std::uint8_t> iccp;
    append(iccp, "icc\0", 5);  // name, terminator, deflate
    const std::vector<std::uint8_t> z = zlib_compressed(chunks.icc.data(), chunks.icc.size());
    append(iccp, z.data(), z.size());
    put_chunk(out, "iCCP", iccp);
  }
  if (chunks.xres > 0.0 && chunks.yres > 0.0) {
    std::vector<std::uint8_t> phys;
    put32(phys, static_cast<std::uint32_t>(trunc_to_int(chunks.xres * 1000.0 + 0.5)));
    put32(phys, static_cast<std::uint32_t>(trunc_to_int(chunks.yres * 1000.0 + 0.5)));
    phys.push_back(1);  // per metre
    put_chunk(out, "pHYs", phys);
  }
  if (!chunks.exif.empty()) put_chunk(out, "eXIf", chunks.exif);
  if (!chunks.xmp.empty()) {
    static const char kKey[] = "XML:com.adobe.xmp";
    // Keyword, uncompressed, no language, no translated keyword.
    std::vector<std::uint8_t> itxt;
    append(itxt, kKey, sizeof kKey);
    append(itxt, "\0\0\0", 4);
    append(itxt, chunks.xmp.data(), chunks.xmp.size());
    put_chunk(out, "iTXt", itxt);
  }
  if (!chunks.iptc.empty()) {
    // The raw profile: its type, its length in 8 columns, then the bytes in
    // hexadecimal, 36 to a line.
    static const char kKey[] = "Raw profile type iptc";
    static const char kHex[] = "0123456789abcdef";
    char length[24];
    std::snprintf(length, sizeof length, "%8zu", chunks.iptc.size());
    std::string text = std::string("\niptc\n") + length;
    for (std::size_t i = 0; i < chunks.iptc.size(); ++i) {
      if (i % 36 == 0) text += '\n';
      text += kHex[chunks.iptc[i] >> 4];
      text += kHex[chunks.iptc[i] & 0x0f];
    }
    text += '\n';
    std::vector<std::uint8_t> ztxt;
    append(ztxt, kKey, sizeof kKey);
    ztxt.push_back(0);  // deflate
    const std::vector<std::uint8_t> z =
        zlib_compressed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    append(ztxt, z.data(), z.size());
    put_chunk(out, "zTXt", ztxt);
  }

  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // Bands of about 2 MiB, at least sixteen where the rows allow, of 16
  // rows or more and none over 1 GiB before compression, so that zlib's
  // 32-bit counts and the chunk's length hold.  The split never depends on
  // the thread count, so neither does the file.
  // Each is fetched and deflated by one thread and written, one IDAT a
  // band, once every band before it is: the zlib header before the first,
  // the checksum of all the bands after the last.
  const std::size_t row = static_cast<std::size_t>(r.width) * r.channels * r.sample_bytes + 1;
  const std::size_t most_rows = std::max<std::size_t>(1, (std::size_t{1} << 30) / row);
  const std::size_t share = (static_cast<std::size_t>(r.height) + 15) / 16;
  const std::size_t rows = r.band_rows > 0 ? static_cast<std::size_t>(r.band_rows)
                                           : std::min((std::size_t{2} << 20) / row, share);
  const int band_rows = static_cast<int>(std::clamp<std::size_t>(rows, r.band_rows > 0 ? 1 : 16, most_rows));
  const int bands = std::max(1, (r.height + band_rows - 1) / band_rows);
  // A thread never waits for the band before its own: a finished band is
  // kept until the bands before it are written, by whichever thread
  // finishes the last of them, and no thread takes a band more than two a
  // thread ahead of the file.
  const int ahead = 2 * std::max(1, threads);
  std::mutex mutex;
  std::condition_variable room;
  std::map<int, Band> finished;
  int taken = 0, written = 0;  // bands handed out, bands in the file
  std::atomic<bool> failed{!ok};
  int write_error = ok ? 0 : errno;
  std::exception_ptr error;
  uLong adler = 1;
  auto write_band = [&](int b, Band& band) {
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
    const bool first = b == 0, last = b + 1 == bands;
    std::vector<std::uint8_t> head, tail;
    put32(head, static_cast<std::uint32_t>(band.deflated.size() + (first ? 2 : 0) + (last ? 4 : 0)));
    append(head, "IDAT", 4);
    if (first) append(head, kZlibHeader, 2);
    if (last) put32(tail, static_cast<std::uint32_t>(adler));
    const uLong crc = tail.empty() ? band.crc : crc32(band.crc, tail.data(), static_cast<uInt>(tail.size()));
    put32(tail, static_cast<std::uint32_t>(crc));
    return std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
           std::fwrite(band.deflated.data(), 1, band.deflated.size(), f) == band.deflated.size() &&
           std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
  };
  auto work = [&] {
    try {
      if (failed) return;
      const RowReader read = r.reader();
      for (;;) {
        int b = 0;
        {
          std::unique_lock<std::mutex> lock(mutex);
          room.wait(lock, [&] { return failed || taken >= bands || taken - written < ahead; });
          if (failed || taken >= bands) return;
          b = taken++;
        }
        const int y0 = std::min(r.height, b * band_rows);
        const int y1 = std::min(r.height, y0 + band_rows);
        Band band = deflate_band(r, read, y0, y1, b + 1 == bands, level);
        std::lock_guard<std::mutex> lock(mutex);
        finished.emplace(b, std::move(band));
        for (auto it = finished.find(written); it != finished.end() && !failed; it = finished.find(written)) {
          if (!write_band(written, it->second)) {
            write_error = errno;
            failed = true;
            break;
          }
          finished.erase(it);
          ++written;
        }
        room.notify_all();
        if (progress && !failed)
          progress(static_cast<double>(std::min(r.height, written * band_rows)) / std::max(1, r.height));
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::current_exception();
      failed = true;
      room.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::min(threads, bands) && !failed; ++t) {
    try {
      pool.emplace_back([&] {
        work();
        if (r.thread_done) r.thread_done();
      });
    } catch (const std::system_error&) {
      break;  // the threads made compress the remaining bands
    }
  }
  work();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  if (failed) throw std::runtime_error(std::strerror(write_error));
  out.clear();
  put_chunk(out, "IEND", nullptr, 0);
  if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) throw std::runtime_error(std::strerror(errno));
}

void write_png(std::FILE* f, const Raster& r, const PngChunks& chunks, int level, int threads,
               const std::function<void(double)>& progress) {
  const std::size_t row = static_cast<std::size_t>(r.width) * r.channels * r.sample_bytes;
  const std::uint8_t* data = r.data.data();
  PngPixels pixels{r.width, r.height, r.channels, r.sample_bytes, [data, row] {
                     return RowReader([data, row](int y0, int, std::size_t* stride) {
                       *stride = row;
                       return data + static_cast<std::size_t>(y0) * row;
                     });
                   }, {}};
  write_png(f, pixels, chunks, level, threads, progress);
}

}  // namespace lentavo::cli
