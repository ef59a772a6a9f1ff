// GB18030 and Shift_JIS decoders in the WHATWG Encoding Standard's form.
// The byte state machines are the standard's; the code points of two-byte
// (and GB18030's BMP four-byte) sequences come from ICU's converters, read
// once into tables. ICU 72 carries the GB18030-2005 table, while the WHATWG
// index gb18030 follows GB18030-2022 and maps 0xA3 0xA0 to U+3000: those
// 19 entries are corrected below. ICU's windows-31j agrees with the WHATWG
// index jis0208 on every pair the standard decodes.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include <unicode/ucnv.h>

#include "native_doc/text_decode.h"
#include "util/text.h"

namespace native_doc {

namespace {

constexpr std::size_t kGbTwoByte = 126 * 190;
constexpr std::size_t kGbFourByteBmp = 39420;
constexpr std::size_t kJisPointers = 94 * 120;  // covers lead 0xFC, trail 0xFC

// Entries where the WHATWG index gb18030 differs from GB18030-2005.
constexpr std::array<std::pair<std::uint16_t, char16_t>, 19> kGbFixes{{
    {0xA3A0, 0x3000}, {0xA6D9, 0xFE10}, {0xA6DA, 0xFE12}, {0xA6DB, 0xFE11}, {0xA6DC, 0xFE13},
    {0xA6DD, 0xFE14}, {0xA6DE, 0xFE15}, {0xA6DF, 0xFE16}, {0xA6EC, 0xFE17}, {0xA6ED, 0xFE18},
    {0xA6F3, 0xFE19}, {0xFE59, 0x9FB4}, {0xFE61, 0x9FB5}, {0xFE66, 0x9FB6}, {0xFE67, 0x9FB7},
    {0xFE6D, 0x9FB8}, {0xFE7E, 0x9FB9}, {0xFE90, 0x9FBA}, {0xFEA0, 0x9FBB},
}};

struct Tables {
  std::vector<char16_t> gb2;   // pointer -> code point, 0 = none
  std::vector<char16_t> gb4;   // four-byte pointer below 39420 -> BMP code point
  std::vector<char16_t> jis;   // pointer -> code point, 0 = none
};

// One BMP code point for a byte sequence, or 0 when ICU does not map it.
char16_t icu_one(UConverter* cnv, const char* bytes, int len) {
  UErrorCode err = U_ZERO_ERROR;
  UChar out[4];
  ucnv_reset(cnv);
  int n = ucnv_toUChars(cnv, out, 4, bytes, len, &err);
  return U_SUCCESS(err) && n == 1 ? static_cast<char16_t>(out[0]) : 0;
}

UConverter* open_strict(const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name, &err);
  if (cnv == nullptr || U_FAILURE(err)) return nullptr;
  ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  return cnv;
}

void fill_gb(Tables& t) {
  t.gb2.assign(kGbTwoByte, 0);
  t.gb4.assign(kGbFourByteBmp, 0);
  UConverter* cnv = open_strict("gb18030");
  if (cnv == nullptr) return;
  for (std::size_t p = 0; p < kGbTwoByte; ++p) {
    unsigned trail = p % 190;
    char b[2] = {static_cast<char>(0x81 + p / 190),
                 static_cast<char>(trail < 0x3F ? trail + 0x40 : trail + 0x41)};
    t.gb2[p] = icu_one(cnv, b, 2);
  }
  for (std::size_t p = 0; p < kGbFourByteBmp; ++p) {
    char b[4] = {static_cast<char>(0x81 + p / 12600), static_cast<char>(0x30 + p / 1260 % 10),
                 static_cast<char>(0x81 + p / 10 % 126), static_cast<char>(0x30 + p % 10)};
    t.gb4[p] = icu_one(cnv, b, 4);
  }
  ucnv_close(cnv);
  for (auto [code, cp] : kGbFixes) {
    unsigned lead = code >> 8, trail = code & 0xFF;
    t.gb2[(lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41)] = cp;
  }
}

void fill_jis(Tables& t) {
  t.jis.assign(kJisPointers, 0);
  UConverter* cnv = open_strict("windows-31j");
  if (cnv == nullptr) return;
  for (std::size_t p = 0; p < kJisPointers; ++p) {
    unsigned li = p / 188, trail = p % 188;
    unsigned lead = li < 0x1F ? li + 0x81 : li + 0xC1;
    if (lead > 0xFC) continue;
    char b[2] = {static_cast<char>(lead), static_cast<char>(trail < 0x3F ? trail + 0x40 : trail + 0x41)};
    t.jis[p] = icu_one(cnv, b, 2);
  }
  ucnv_close(cnv);
}

const Tables& tables() {
  static Tables t;
  static std::once_flag once;
  std::call_once(once, [] { fill_gb(t); fill_jis(t); });
  return t;
}

// Runs a WHATWG-style decoder; `strict` stops at the first error.
template <class Step>
std::optional<std::string> run(std::string_view bytes, bool strict, Step step) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  bool ok = true;
  auto error = [&] {
    ok = false;
    if (!strict) util::append_utf8(out, 0xFFFD);
  };
  auto emit = [&](char32_t c) { util::append_utf8(out, c); };
  step(bytes, emit, error, [&] { return strict && !ok; });
  if (strict && !ok) return std::nullopt;
  return out;
}

template <class Emit, class Error, class Stop>
void gb18030_steps(std::string_view in, Emit emit, Error error, Stop stop) {
  const Tables& t = tables();
  unsigned first = 0, second = 0, third = 0;
  std::size_t i = 0;
  while (i < in.size() && !stop()) {
    unsigned b = static_cast<unsigned char>(in[i]);
    if (third != 0) {
      if (b < 0x30 || b > 0x39) {
        i -= 2;  // second and third are read again
        first = second = third = 0;
        error();
        continue;
      }
      std::uint32_t p = (first - 0x81) * 12600 + (second - 0x30) * 1260 + (third - 0x81) * 10 + b - 0x30;
      first = second = third = 0;
      ++i;
      char32_t cp = 0;
      if (p == 7457) cp = 0xE7C7;
      else if (p < kGbFourByteBmp) cp = t.gb4[p];
      else if (p >= 189000 && p <= 1237575) cp = 0x10000 + p - 189000;
      if (cp == 0) error(); else emit(cp);
      continue;
    }
    if (second != 0) {
      if (b >= 0x81 && b <= 0xFE) { third = b; ++i; continue; }
      i -= 1;  // second is read again, then this byte
      first = second = 0;
      error();
      continue;
    }
    if (first != 0) {
      if (b >= 0x30 && b <= 0x39) { second = b; ++i; continue; }
      unsigned lead = first;
      first = 0;
      char32_t cp = 0;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE))
        cp = t.gb2[(lead - 0x81) * 190 + b - (b < 0x7F ? 0x40 : 0x41)];
      if (cp != 0) { emit(cp); ++i; continue; }
      if (b >= 0x80) ++i;  // an ASCII byte is read again
      error();
      continue;
    }
    ++i;
    if (b < 0x80) emit(b);
    else if (b == 0x80) emit(0x20AC);
    else if (b <= 0xFE) first = b;
    else error();
  }
  if (!stop() && (first != 0 || second != 0 || third != 0)) error();
}

template <class Emit, class Error, class Stop>
void shift_jis_steps(std::string_view in, Emit emit, Error error, Stop stop) {
  const Tables& t = tables();
  unsigned lead = 0;
  std::size_t i = 0;
  while (i < in.size() && !stop()) {
    unsigned b = static_cast<unsigned char>(in[i]);
    if (lead != 0) {
      unsigned l = lead;
      lead = 0;
      char32_t cp = 0;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) {
        unsigned p = (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
        if (p >= 8836 && p <= 10715) cp = 0xE000 - 8836 + p;
        else if (p < kJisPointers) cp = t.jis[p];
      }
      if (cp != 0) { emit(cp); ++i; continue; }
      if (b >= 0x80) ++i;
      error();
      continue;
    }
    ++i;
    if (b <= 0x80) emit(b);
    else if (b >= 0xA1 && b <= 0xDF) emit(0xFF61 - 0xA1 + b);
    else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) lead = b;
    else error();
  }
  if (!stop() && lead != 0) error();
}

}  // namespace

std::optional<std::string> decode_gb18030_strict(std::string_view bytes) {
  return run(bytes, true, [](auto in, auto e, auto err, auto s) { gb18030_steps(in, e, err, s); });
}

std::string decode_gb18030_lossy(std::string_view bytes) {
  return *run(bytes, false, [](auto in, auto e, auto err, auto s) { gb18030_steps(in, e, err, s); });
}

std::optional<std::string> decode_shift_jis_strict(std::string_view bytes) {
  return run(bytes, true, [](auto in, auto e, auto err, auto s) { shift_jis_steps(in, e, err, s); });
}

std::string decode_utf16_lossy(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  char32_t lead = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    unsigned b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    char32_t u = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    if (lead != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        util::append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (u - 0xDC00));
        lead = 0;
        continue;
      }
      util::append_utf8(out, 0xFFFD);  // the unpaired lead; this unit is read again
      lead = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) lead = u;
    else if (u >= 0xDC00 && u <= 0xDFFF) util::append_utf8(out, 0xFFFD);
    else util::append_utf8(out, u);
  }
  if (lead != 0 || i < bytes.size()) util::append_utf8(out, 0xFFFD);
  return out;
}

}  // namespace native_doc
