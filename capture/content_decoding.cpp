#include "capture/content_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "capture/ascii.h"
#include "capture/header_list.h"
#include "capture/text_escaping.h"

namespace downweb {
namespace {

// Where the window sizes of the formats allow a choice, the decoders accept
// what a server may use for HTTP and no more (zstd: 8 MiB, as its Content-
// Encoding registration requires of encoders).
constexpr int zstdWindowLogMax = 23;

using Output = std::array<char, ContentDecoder::pieceBytes>;

}  // namespace

class ContentDecoder::Stage {
 public:
  using Out = std::function<void(std::string_view)>;
  virtual ~Stage() = default;
  // Decodes `coded`, handing on each decoded piece as it is made.
  virtual void write(std::string_view coded, const Out& out) = 0;
  // Whether the stream ended properly with nothing pending.
  virtual bool ended() const = 0;
  virtual const char* name() const = 0;

 protected:
  Output output_{};
};

namespace {

// gzip and deflate; deflate comes zlib-wrapped (as the standard says) or raw
// (as some servers send it), told apart by the zlib header's check bits.
class ZlibStage final : public ContentDecoder::Stage {
 public:
  explicit ZlibStage(ContentCoding coding) : gzip_(coding == ContentCoding::gzip) {}
  ~ZlibStage() override {
    if (initialised_) inflateEnd(&stream_);
  }

  void write(std::string_view coded, const Out& out) override {
    if (coded.empty()) return;
    if (!initialised_) {
      // Raw or wrapped deflate shows only in the first two bytes: hold a lone
      // first byte until the second comes.
      if (!gzip_ && held_.size() + coded.size() < 2) {
        held_.append(coded);
        return;
      }
      const std::string start = held_ + std::string(coded.substr(0, 2 - held_.size()));
      initialise(start);
      if (!held_.empty()) {
        const std::string held = std::move(held_);
        held_.clear();
        inflateAll(held, out);
      }
    }
    inflateAll(coded, out);
  }

  bool ended() const override { return ended_; }
  const char* name() const override { return gzip_ ? "gzip" : "deflate"; }

 private:
  void initialise(std::string_view start) {
    int windowBits = 15 + 16;  // a gzip wrapper, nothing else
    if (!gzip_) {
      const auto cmf = static_cast<unsigned char>(start[0]);
      const auto flg = static_cast<unsigned char>(start[1]);
      const bool zlibHeader = (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
      windowBits = zlibHeader ? 15 : -15;
    }
    if (inflateInit2(&stream_, windowBits) != Z_OK) throw CodingError("zlib could not start decoding");
    initialised_ = true;
  }

  void inflateAll(std::string_view coded, const Out& out) {
    // avail_in is 32 bits wide.
    constexpr std::size_t step = std::size_t{1} << 30;
    for (std::size_t at = 0; at < coded.size(); at += step) inflateSome(coded.substr(at, step), out);
  }

  void inflateSome(std::string_view coded, const Out& out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    stream_.avail_in = static_cast<uInt>(coded.size());
    for (;;) {
      if (ended_) {
        if (stream_.avail_in == 0) return;
        // RFC 1952: a gzip body may hold several members, one after another.
        if (!gzip_) throw CodingError("data follows the end of the deflate stream");
        if (inflateReset(&stream_) != Z_OK) throw CodingError("the gzip stream could not be restarted");
        ended_ = false;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
      stream_.avail_out = static_cast<uInt>(output_.size());
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t made = output_.size() - stream_.avail_out;
      if (made > 0) out(std::string_view(output_.data(), made));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR) return;  // no progress possible until more input comes
      if (rc != Z_OK) {
        const std::string why = rc == Z_NEED_DICT        ? "it needs a preset dictionary"
                                : stream_.msg != nullptr ? stream_.msg
                                                         : "it is malformed";
        throw CodingError(std::string("the ") + name() + " stream is broken: " + why);
      }
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return;
    }
  }

  bool gzip_;
  bool initialised_ = false;
  bool ended_ = false;
  std::string held_;
  z_stream stream_{};
};

class ZstdStage final : public ContentDecoder::Stage {
 public:
  ZstdStage() : stream_(ZSTD_createDStream()) {
    if (stream_ == nullptr) throw CodingError("zstd could not start decoding");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, zstdWindowLogMax))) {
      ZSTD_freeDStream(stream_);
      throw CodingError("zstd could not start decoding");
    }
  }
  ~ZstdStage() override { ZSTD_freeDStream(stream_); }

  // Each frame's magic number is checked here, whole, before libzstd sees
  // it: handed only the first byte of a bad one, libzstd 1.5.4 can take the
  // rest for a frame that ended, and a broken body would pass as empty.
  void write(std::string_view coded, const Out& out) override {
    do {
      if (frameStarts_ && !coded.empty()) {
        const std::size_t taken = std::min(coded.size(), magicBytes - magic_.size());
        magic_.append(coded.substr(0, taken));
        coded.remove_prefix(taken);
        if (magic_.size() < magicBytes) return;
        if (!isFrameMagic(magic_))
          throw CodingError("the zstd stream is broken: no frame starts where one must");
        frameStarts_ = false;
        feedUntilAFrameEnds(std::exchange(magic_, {}), out);
      }
      coded.remove_prefix(feedUntilAFrameEnds(coded, out));
    } while (!coded.empty());
  }

  bool ended() const override { return frameEnded_ && !lastFilled_ && magic_.empty(); }
  const char* name() const override { return "zstd"; }

 private:
  static constexpr std::size_t magicBytes = 4;

  // A zstd frame's magic number, or a skippable frame's (little-endian).
  static bool isFrameMagic(std::string_view magic) {
    std::uint32_t value = 0;
    for (std::size_t i = magicBytes; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(magic[i]);
    return value == ZSTD_MAGICNUMBER || (value & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
  }

  // Feeds `coded` to libzstd until it is used up or a frame ends in it;
  // returns how much of it was used.
  std::size_t feedUntilAFrameEnds(std::string_view coded, const Out& out) {
    ZSTD_inBuffer in{coded.data(), coded.size(), 0};
    while (in.pos < in.size || lastFilled_) {
      const std::size_t before = in.pos;
      ZSTD_outBuffer output{output_.data(), output_.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(stream_, &output, &in);
      if (output.pos > 0) out(std::string_view(output_.data(), output.pos));
      if (ZSTD_isError(rc))
        throw CodingError(std::string("the zstd stream is broken: ") + ZSTD_getErrorName(rc));
      const bool moved = in.pos != before || output.pos > 0;
      if (!moved && in.pos < in.size) throw CodingError("the zstd stream makes no progress");
      // 0: the frame ended and is flushed whole; another may follow.
      if (rc == 0) {
        frameEnded_ = true;
        frameStarts_ = true;
        lastFilled_ = false;
        return in.pos;
      }
      if (moved) frameEnded_ = false;
      lastFilled_ = output.pos == output.size;
    }
    return in.pos;
  }

  ZSTD_DStream* stream_;
  std::string magic_;        // the start of a frame's magic number, until it is whole
  bool frameStarts_ = true;  // the next byte starts a frame
  bool frameEnded_ = false;
  bool lastFilled_ = false;
};

class BrotliStage final : public ContentDecoder::Stage {
 public:
  BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_ == nullptr) throw CodingError("brotli could not start decoding");
  }
  ~BrotliStage() override { BrotliDecoderDestroyInstance(state_); }

  void write(std::string_view coded, const Out& out) override {
    if (coded.empty()) return;
    if (ended_) throw CodingError("data follows the end of the brotli stream");
    std::size_t availableIn = coded.size();
    const auto* nextIn = reinterpret_cast<const std::uint8_t*>(coded.data());
    for (;;) {
      std::size_t availableOut = output_.size();
      auto* nextOut = reinterpret_cast<std::uint8_t*>(output_.data());
      const BrotliDecoderResult result =
          BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
      const std::size_t made = output_.size() - availableOut;
      if (made > 0) out(std::string_view(output_.data(), made));
      switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          ended_ = true;
          if (availableIn > 0) throw CodingError("data follows the end of the brotli stream");
          return;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          return;
        case BROTLI_DECODER_RESULT_ERROR:
          break;
      }
      throw CodingError(std::string("the brotli stream is broken: ") +
                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
    }
  }

  bool ended() const override { return ended_; }
  const char* name() const override { return "brotli"; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

std::unique_ptr<ContentDecoder::Stage> makeStage(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::gzip:
    case ContentCoding::deflate:
      return std::make_unique<ZlibStage>(coding);
    case ContentCoding::zstd:
      return std::make_unique<ZstdStage>();
    case ContentCoding::brotli:
      return std::make_unique<BrotliStage>();
  }
  throw CodingError("unknown coding");
}

// The coding a list element names; none for "identity". Throws for a name
// downweb can't take off.
std::optional<ContentCoding> codingNamed(std::string_view name, const char* kind) {
  if (ascii::equalsIgnoringCase(name, "gzip") || ascii::equalsIgnoringCase(name, "x-gzip"))
    return ContentCoding::gzip;
  if (ascii::equalsIgnoringCase(name, "deflate")) return ContentCoding::deflate;
  if (ascii::equalsIgnoringCase(name, "br")) return ContentCoding::brotli;
  if (ascii::equalsIgnoringCase(name, "zstd")) return ContentCoding::zstd;
  if (ascii::equalsIgnoringCase(name, "identity")) return std::nullopt;
  throw CodingError(std::string("the body is in a ") + kind +
                    " coding downweb can't decode: " + quoteForDiagnostic(name));
}

}  // namespace

std::vector<ContentCoding> parseBodyCodings(std::span<const std::string_view> contentEncoding,
                                            std::span<const std::string_view> transferEncoding) {
  std::vector<ContentCoding> applied;
  const auto add = [&](std::optional<ContentCoding> coding) {
    if (!coding) return;
    applied.push_back(*coding);
    if (applied.size() > maxBodyCodings)
      throw CodingError("the body has more than " + std::to_string(maxBodyCodings) + " codings");
  };
  for (const std::string_view name : headerListElements(contentEncoding)) add(codingNamed(name, "content"));
  const std::vector<std::string_view> transfer = headerListElements(transferEncoding);
  for (std::size_t i = 0; i < transfer.size(); ++i) {
    if (!ascii::equalsIgnoringCase(transfer[i], "chunked"))
      add(codingNamed(transfer[i], "transfer"));
    else if (i + 1 != transfer.size())
      throw CodingError("chunked is not the last transfer coding, so the body's framing is unclear");
  }
  // The last coding applied is the first to take off.
  return {applied.rbegin(), applied.rend()};
}

ContentDecoder::ContentDecoder(const std::vector<ContentCoding>& codings, Sink sink, Checkpoint checkpoint)
    : sink_(std::move(sink)), checkpoint_(std::move(checkpoint)) {
  for (const ContentCoding coding : codings) stages_.push_back(makeStage(coding));
}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::write(std::string_view coded) { deliver(0, coded); }

void ContentDecoder::deliver(std::size_t stage, std::string_view piece) {
  if (stage == stages_.size()) {
    sink_(piece);
    return;
  }
  stages_[stage]->write(piece, [&](std::string_view decoded) {
    if (checkpoint_) checkpoint_();
    deliver(stage + 1, decoded);
  });
}

void ContentDecoder::finish() {
  for (const auto& stage : stages_)
    if (!stage->ended()) throw CodingError(std::string("the ") + stage->name() + " stream is cut short");
}

}  // namespace downweb
