#include "reading_order.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/text.h"

namespace pdf_words {
namespace {

// Gutters between columns and between table cells are at least this many
// text heights wide.
constexpr double kGutter = 1.0;
// Running text: a column's lines hold at least this many characters and
// fill at least this share of the column's width (medians).
constexpr double kProseChars = 12;
constexpr double kProseFill = 0.6;
// An empty stretch across the page this many text heights high ends a band.
constexpr double kBandGap = 2.0;
// A band is read column after column only with this many lines, and only
// when the open gaps between its lines (wider than this share of the text
// height) do not all stand level across its columns, as table rows do.
constexpr std::size_t kMinBandLines = 4;
constexpr double kSpacedOut = 0.6;
// A line gap this many text heights wider than the usual one ends a paragraph.
constexpr double kParagraphGap = 0.6;
// A column whose last line fills less of its width ends a paragraph there.
constexpr double kFullLine = 0.8;
// A column of lines that mostly start with a label of a few words is a list
// of fields (a party block), not running text.
constexpr double kFieldShare = 0.5;
// Columns of short entries hold at least this many lines each, set so close
// that the lines cover this share of the column's height (not headings in a
// margin). Two neighbouring columns step together as a table's cells when
// this share of the shorter one's lines face a line of the other, and this
// share of those facing each other stand in step: at the offset most of
// them share, within this many text heights.
constexpr std::size_t kListLines = 6;
constexpr double kListFill = 0.3;
constexpr double kFacingShare = 0.5;
constexpr double kStepShare = 0.9;
constexpr double kStep = 0.15;
// Pieces on one line have baselines within this share of their type size.
constexpr double kIntraLine = 0.5;

using Span = std::pair<double, double>;
using Items = std::vector<const Piece*>;

// The middle value; the mean of the two middle ones of an even count.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool overlaps(Span a, Span b) { return a.first < b.second && b.first < a.second; }

// Whether two spans (top, bottom) share at least half the height of the
// lower one of them, as pieces on one line do.
bool facing(Span a, Span b) {
  return std::min(a.second, b.second) - std::max(a.first, b.first) >=
         0.5 * std::min(a.second - a.first, b.second - b.first);
}

// The extents of `spans` (x0, x1) joined where less than `min_gap` apart:
// sorted and disjoint.
std::vector<Span> union_of(std::vector<Span> spans, double min_gap) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> out;
  for (const auto& [x0, x1] : spans) {
    if (!out.empty() && x0 - out.back().second < min_gap)
      out.back().second = std::max(out.back().second, x1);
    else
      out.push_back({x0, x1});
  }
  return out;
}

std::vector<Span> spans_of(const Items& items) {
  std::vector<Span> out;
  out.reserve(items.size());
  for (const Piece* p : items) out.push_back({p->x0, p->x1});
  return out;
}

std::vector<Span> gutters(const std::vector<Span>& extents) {
  std::vector<Span> out;
  for (std::size_t i = 1; i < extents.size(); ++i) out.push_back({extents[i - 1].second, extents[i].first});
  return out;
}

double bottom_of(const Items& items) {
  double b = items.front()->y1;
  for (const Piece* p : items) b = std::max(b, p->y1);
  return b;
}

// Pieces on one line (two or more) as one, left to right.
Piece joined(Items pieces) {
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece* a, const Piece* b) { return a->x0 != b->x0 ? a->x0 < b->x0 : a->y0 < b->y0; });
  Piece out{pieces[0]->x0, pieces[0]->y0, pieces[0]->x1, pieces[0]->y1, {}, 0, pieces[0]->base, pieces[0]->size};
  for (const Piece* p : pieces) {
    out.x0 = std::min(out.x0, p->x0);
    out.y0 = std::min(out.y0, p->y0);
    out.x1 = std::max(out.x1, p->x1);
    out.y1 = std::max(out.y1, p->y1);
    if (p != pieces[0]) out.text += ' ';
    out.text += p->text;
    out.chars += p->chars;
  }
  return out;
}

// Whether a piece stands on the line whose first piece is `first`: it shares
// at least half its height with it, and their baselines lie within
// kIntraLine of the smaller type's size, as the layout text sets them (a
// sum's limit or a fraction's numerator beside a formula stands apart).
bool on_line(const Piece& first, const Piece& p) {
  return facing({first.y0, first.y1}, {p.y0, p.y1}) &&
         std::abs(p.base - first.base) <= kIntraLine * std::min(p.size, first.size);
}

// Pieces grouped into lines, top down.
std::vector<Items> rows_of(Items items) {
  std::stable_sort(items.begin(), items.end(), [](const Piece* a, const Piece* b) {
    const double ma = (a->y0 + a->y1) / 2, mb = (b->y0 + b->y1) / 2;
    return ma != mb ? ma < mb : a->x0 < b->x0;
  });
  std::vector<Items> out;
  for (const Piece* p : items) {
    if (!out.empty() && on_line(*out.back().front(), *p))
      out.back().push_back(p);
    else
      out.push_back({p});
  }
  return out;
}

// Pieces read together (a band, or one column of it), grouped into lines
// when first asked.
class Region {
 public:
  explicit Region(Items items) : items_(std::move(items)) {
    if (items_.empty()) return;
    x0_ = items_.front()->x0;
    double x1 = items_.front()->x1;
    for (const Piece* p : items_) {
      x0_ = std::min(x0_, p->x0);
      x1 = std::max(x1, p->x1);
    }
    width_ = x1 - x0_;
  }

  const std::vector<Items>& rows() {
    if (!rows_) rows_ = rows_of(items_);
    return *rows_;
  }
  // Each line as one Piece.
  const std::vector<Piece>& lines() {
    if (!lines_) {
      lines_.emplace();
      for (const auto& r : rows()) lines_->push_back(r.size() == 1 ? *r[0] : joined(r));
    }
    return *lines_;
  }
  // (top, bottom) of each line.
  const std::vector<Span>& boxes() {
    if (!boxes_) {
      boxes_.emplace();
      for (const auto& line : lines()) boxes_->push_back({line.y0, line.y1});
    }
    return *boxes_;
  }
  // The share of the region's height its lines cover.
  double fill() {
    const auto& b = boxes();
    if (b.empty()) return 0;
    const double height = b.back().second - b.front().first;
    double covered = 0;
    for (const auto& [top, bottom] : b) covered += bottom - top;
    return height > 0 ? covered / height : 0;
  }
  double x0() const { return x0_; }
  double width() const { return width_; }

 private:
  Items items_;
  double x0_ = 0, width_ = 0;
  std::optional<std::vector<Items>> rows_;
  std::optional<std::vector<Piece>> lines_;
  std::optional<std::vector<Span>> boxes_;
};

using Columns = std::vector<std::shared_ptr<Region>>;

// Pieces of one column structure: `extents` are the spans its pieces
// cover, apart by gutters of at least kGutter text heights (one span a
// column, or a table column).
class Band {
 public:
  Band(Items pieces, double unit)
      : unit(unit), items(std::move(pieces)), extents(union_of(spans_of(items), kGutter * unit)),
        bottom(bottom_of(items)) {}

  double unit;
  Items items;
  std::vector<Span> extents;
  double bottom;

  // Takes the slice when it continues the band's column structure: the
  // band's gutters stay open, every gutter of the slice falls on one of
  // them, and every piece of it lies in one of the band's columns (a page
  // number in the gutter does not). A band of one column turns into
  // columns only when all of it lies in the first one (a column that starts
  // higher than its neighbour): a title or a date above the columns starts
  // a band of its own.
  bool add(const Items& slice) {
    if (lies_apart(slice)) {
      take(slice);
      return true;
    }
    const double min_gap = kGutter * unit;
    const auto own = union_of(spans_of(slice), min_gap);
    auto all = extents;
    all.insert(all.end(), own.begin(), own.end());
    const auto merged = union_of(all, min_gap);
    const auto before = gutters(extents), after = gutters(merged);
    auto on_merged = [&](const std::vector<Span>& gaps) {
      return std::ranges::all_of(
          gaps, [&](Span g) { return std::ranges::any_of(after, [&](Span m) { return overlaps(g, m); }); });
    };
    bool fits;
    if (after.empty()) {
      fits = before.empty() && own.size() == 1;
    } else if (before.empty()) {
      fits = extents[0].second <= after[0].first && on_merged(gutters(own));
    } else {
      auto gaps = before;
      const auto own_gaps = gutters(own);
      gaps.insert(gaps.end(), own_gaps.begin(), own_gaps.end());
      fits = std::ranges::all_of(slice,
                                 [&](const Piece* p) {
                                   return std::ranges::any_of(
                                       extents, [&](Span e) { return overlaps({p->x0, p->x1}, e); });
                                 }) &&
             on_merged(gaps);
    }
    if (fits) {
      take(slice);
      extents = merged;
    }
    return fits;
  }

  Region& region() {
    if (!region_) region_.emplace(items);
    return *region_;
  }

  // The band's pieces by the span they lie in, left to right.
  const Columns& columns() {
    if (!columns_) {
      std::vector<Items> cols(extents.size());
      for (const Piece* p : items)
        for (std::size_t i = 0; i < extents.size(); ++i)
          if (extents[i].first <= p->x0 && p->x1 <= extents[i].second) {
            cols[i].push_back(p);
            break;
          }
      columns_.emplace();
      for (auto& c : cols) columns_->push_back(std::make_shared<Region>(std::move(c)));
    }
    return *columns_;
  }

 private:
  void take(const Items& slice) {
    items.insert(items.end(), slice.begin(), slice.end());
    bottom = std::max(bottom, bottom_of(slice));
  }

  // Whether each piece of the slice lies inside a column of its own: the
  // slice then keeps the band as it is (what add finds the long way).
  bool lies_apart(const Items& slice) const {
    std::vector<std::size_t> taken;
    for (const Piece* p : slice) {
      std::size_t i = 0;
      while (i < extents.size() && !(extents[i].first <= p->x0 && p->x0 < p->x1 && p->x1 <= extents[i].second)) ++i;
      if (i == extents.size() || std::ranges::find(taken, i) != taken.end()) return false;
      taken.push_back(i);
    }
    return true;
  }

  std::optional<Region> region_;
  std::optional<Columns> columns_;
};

// Pieces grouped where their heights overlap, top down.
std::vector<Items> slices(Items items) {
  std::stable_sort(items.begin(), items.end(), [](const Piece* a, const Piece* b) { return a->y0 < b->y0; });
  std::vector<Items> out;
  double bottom = 0;
  for (const Piece* p : items) {
    if (!out.empty() && p->y0 < bottom) {
      out.back().push_back(p);
      bottom = std::max(bottom, p->y1);
    } else {
      out.push_back({p});
      bottom = p->y1;
    }
  }
  return out;
}

// Pieces cut into horizontal bands of one column structure, top down; an
// empty stretch across the page higher than kBandGap ends a band too (a
// caption or a footer below the columns).
std::vector<std::unique_ptr<Band>> bands(const Items& items, double unit) {
  std::vector<std::unique_ptr<Band>> out;
  for (auto& s : slices(items)) {  // each slice's first piece is its highest
    if (!(!out.empty() && s[0]->y0 - out.back()->bottom <= kBandGap * unit && out.back()->add(s)))
      out.push_back(std::make_unique<Band>(std::move(s), unit));
  }
  return out;
}

// Whether the text starts with a label of a few words ("Address:", "地址："):
// up to three runs of characters other than white space and colons, the
// first of at most 12, one space between them, then a colon.
bool starts_with_label(std::string_view text) {
  std::size_t pos = 0;
  auto run = [&] {
    std::size_t n = 0;
    while (pos < text.size()) {
      std::size_t next = pos;
      const char32_t c = util::next_scalar(text, next);
      if (c == U':' || c == U'：' || util::is_white_space(c) || (c >= 0x1C && c <= 0x1F)) break;
      pos = next;
      ++n;
    }
    return n;
  };
  auto colon = [&] {
    std::size_t next = pos;
    const char32_t c = pos < text.size() ? util::next_scalar(text, next) : 0;
    return c == U':' || c == U'：';
  };
  const std::size_t first = run();
  if (first < 1 || first > 12) return false;
  for (int words = 0;; ++words) {
    if (colon()) return true;
    if (words == 2 || pos >= text.size() || text[pos] != ' ') return false;
    ++pos;
    if (run() == 0) return false;
  }
}

// Whether most lines start with a label: a party block or a form, not
// running text.
bool is_fields(const std::vector<Piece>& lines) {
  const auto labelled = std::ranges::count_if(lines, [](const Piece& l) { return starts_with_label(l.text); });
  return double(labelled) > kFieldShare * double(lines.size());
}

bool is_prose(Region& col) {
  if (col.width() <= 0) return false;
  const auto& lines = col.lines();
  if (is_fields(lines)) return false;
  std::vector<double> chars, fill;
  for (const auto& line : lines) {
    chars.push_back(line.chars);
    fill.push_back((line.x1 - line.x0) / col.width());
  }
  return median(chars) >= kProseChars && median(fill) >= kProseFill;
}

// The spans (bottom, top) between the column's lines where the space is
// wider than kSpacedOut of the lower line's height.
std::vector<Span> open_gaps(Region& col) {
  const auto& boxes = col.boxes();
  std::vector<Span> out;
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    const double bottom = boxes[i - 1].second, top = boxes[i].first, below = boxes[i].second;
    if (top - bottom > kSpacedOut * (below - top)) out.push_back({bottom, top});
  }
  return out;
}

// Whether every column's open gaps stand at the heights of open gaps in
// every other column: rows of a table of long cells, not running text.
bool rows_line_up(const std::vector<Region*>& cols) {
  std::vector<std::vector<Span>> gaps;
  for (Region* c : cols) {
    gaps.push_back(open_gaps(*c));
    if (gaps.back().empty()) return false;
  }
  for (const auto& mine : gaps)
    for (const auto& other : gaps)
      for (Span g : mine)
        if (std::ranges::none_of(other, [&](Span h) { return overlaps(g, h); })) return false;
  return true;
}

std::vector<Region*> raw(const Columns& cols) {
  std::vector<Region*> out;
  for (const auto& c : cols) out.push_back(c.get());
  return out;
}

// The band's columns when it holds running text side by side, else nothing.
std::optional<Columns> text_columns(Band& band) {
  if (band.extents.size() < 2) return std::nullopt;
  const auto& cols = band.columns();
  if (cols.size() < 2 || band.region().rows().size() < kMinBandLines) return std::nullopt;
  if (std::ranges::all_of(cols, [](const auto& c) { return is_prose(*c); }) && !rows_line_up(raw(cols))) return cols;
  return std::nullopt;
}

// Whether a line of `boxes` faces no line of `other` while `other` has
// lines above and below it: a hole in the other column.
bool faces_a_hole(const std::vector<Span>& boxes, const std::vector<Span>& other) {
  return std::ranges::any_of(boxes, [&](Span a) {
    return other.front().second <= a.first && a.second <= other.back().first &&
           std::ranges::none_of(other, [&](Span b) { return facing(a, b); });
  });
}

// How many of the line pairs (top, bottom) facing each other stand in step:
// at the offset most of them share (a skewed scan, a smaller type in one
// column), their tops, middles or bottoms within kStep text heights.
std::size_t in_step(const std::vector<std::pair<Span, Span>>& pairs, double unit) {
  std::vector<double> tops, middles, bottoms;
  for (const auto& [a, b] : pairs) {
    tops.push_back(b.first - a.first);
    middles.push_back((b.first + b.second - a.first - a.second) / 2);
    bottoms.push_back(b.second - a.second);
  }
  const double usual[] = {median(tops), median(middles), median(bottoms)};
  std::size_t n = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    n += std::abs(tops[i] - usual[0]) <= kStep * unit || std::abs(middles[i] - usual[1]) <= kStep * unit ||
         std::abs(bottoms[i] - usual[2]) <= kStep * unit;
  return n;
}

// Whether two neighbouring columns stand as a table's cells: their lines
// face each other in step, and lines face a hole of the other column in one
// of the two only (empty cells), unless the open gaps of both stand level
// (rows of cells of several lines). Columns of entries have neither: their
// lines drift off each other's baselines, or each column's groups end at
// heights of their own.
bool steps_together(Region& left, Region& right, double unit) {
  const auto &a = left.boxes(), &b = right.boxes();
  std::vector<std::pair<Span, Span>> pairs;
  for (Span x : a)
    for (Span y : b)
      if (facing(x, y)) pairs.push_back({x, y});
  if (double(pairs.size()) < kFacingShare * double(std::min(a.size(), b.size())) ||
      double(in_step(pairs, unit)) < kStepShare * double(pairs.size()))
    return false;
  return !(faces_a_hole(a, b) && faces_a_hole(b, a)) || rows_line_up({&left, &right});
}

// The band's columns when it holds columns of short entries side by side,
// else nothing: every column of kListLines lines or more set close, and no
// two neighbours stepping together as a table's.
std::optional<Columns> list_columns(Band& band) {
  if (band.extents.size() < 2) return std::nullopt;
  const auto& cols = band.columns();
  if (cols.size() < 2 ||
      std::ranges::any_of(cols, [](const auto& c) { return c->lines().size() < kListLines || c->fill() < kListFill; }))
    return std::nullopt;
  for (std::size_t i = 1; i < cols.size(); ++i)
    if (steps_together(*cols[i - 1], *cols[i], band.unit)) return std::nullopt;
  return cols;
}

struct ReadBand {
  std::unique_ptr<Band> band;
  std::optional<Columns> columns;  // read one after another
  bool not_text;                   // not columns of running text
};

// The bands top down with their columns to read one after another. Bands
// of the same number of columns, one under the other and neither of running
// text, are taken as one when they read as columns of entries together:
// groups of an index whose gaps happen to stand level.
std::vector<ReadBand> read_bands(const Items& items, double unit) {
  std::vector<ReadBand> out;
  for (auto& band : bands(items, unit)) {
    auto cols = text_columns(*band);
    if (!cols && !out.empty() && out.back().not_text && out.back().band->extents.size() == band->extents.size() &&
        band->extents.size() > 1) {
      Items all = out.back().band->items;
      all.insert(all.end(), band->items.begin(), band->items.end());
      auto joined_band = std::make_unique<Band>(std::move(all), unit);
      if (auto joined_cols = list_columns(*joined_band)) {
        out.back() = {std::move(joined_band), std::move(joined_cols), true};
        continue;
      }
    }
    const bool not_text = !cols;
    if (!cols) cols = list_columns(*band);
    out.push_back({std::move(band), std::move(cols), not_text});
  }
  return out;
}

// The text lines of a region, with an empty line where the gap to the next
// line is wider than the usual line gap.
void paragraph_lines(Region& region, std::vector<std::string_view>& out) {
  const auto& boxes = region.boxes();
  std::vector<double> spaces;
  for (std::size_t i = 1; i < boxes.size(); ++i) spaces.push_back(boxes[i].first - boxes[i - 1].second);
  const double usual = spaces.empty() ? 0 : median(spaces);
  const auto& lines = region.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i && spaces[i - 1] - usual > kParagraphGap * (boxes[i].second - boxes[i].first)) out.push_back("");
    out.push_back(lines[i].text);
  }
}

bool ends_paragraph(Region& col) { return col.lines().back().x1 - col.x0() < kFullLine * col.width(); }

// Entries of two parts (a symbol or a term, and its meaning a gap to its
// right) set in columns side by side: each part a piece of its own, each
// column a pair of spans. Pieces on one line a gutter apart, grouped by
// where the two start: a group of kListLines lines or more whose parts
// stand as far apart as another's do to its right (the halves share their
// offsets), the gap between the two groups wider than the gaps inside each,
// between the spans and from start to start, holds entries. A table keeps
// its cells apart: its halves do not share their offsets, or its columns
// stand evenly spaced.
struct EntryGroup {
  std::vector<std::pair<const Piece*, const Piece*>> pairs;
  double term_right = 0, meaning_right = 0;
  double start() const { return pairs.front().first->x0; }
  double meaning_start() const { return pairs.front().second->x0; }
  double offset() const { return meaning_start() - start(); }
  // The gap between the widest term and the meanings.
  double inside() const { return meaning_start() - term_right; }
};

std::vector<EntryGroup> entry_groups(const Items& items, double unit) {
  std::vector<std::pair<const Piece*, const Piece*>> pairs;
  for (auto& row : rows_of(items)) {
    std::stable_sort(row.begin(), row.end(), [](const Piece* a, const Piece* b) { return a->x0 < b->x0; });
    for (std::size_t i = 1; i < row.size(); ++i)
      if (row[i]->x0 - row[i - 1]->x1 >= kGutter * unit) pairs.push_back({row[i - 1], row[i]});
  }
  if (pairs.size() < 2 * kListLines) return {};
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.first->x0 != b.first->x0 ? a.first->x0 < b.first->x0 : a.second->x0 < b.second->x0;
  });
  const double near = kStep * unit;
  std::vector<EntryGroup> groups;
  for (const auto& pair : pairs) {
    auto g = std::ranges::find_if(groups, [&](const EntryGroup& g) {
      return std::abs(g.start() - pair.first->x0) <= near && std::abs(g.meaning_start() - pair.second->x0) <= near;
    });
    if (g == groups.end()) g = groups.insert(groups.end(), EntryGroup{});
    g->pairs.push_back(pair);
    g->term_right = std::max(g->term_right, pair.first->x1);
    g->meaning_right = std::max(g->meaning_right, pair.second->x1);
  }
  std::erase_if(groups, [](const EntryGroup& g) { return g.pairs.size() < kListLines; });
  std::vector<bool> entries(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i)
    for (std::size_t j = 0; j < groups.size(); ++j) {
      const EntryGroup &a = groups[i], &b = groups[j];
      const double between = b.start() - a.meaning_right, inside = std::max(a.inside(), b.inside());
      const double pitch = b.start() - a.meaning_start();
      if (between > 0 && std::abs(a.offset() - b.offset()) <= near && between > inside &&
          pitch > std::max(a.offset(), b.offset()))
        entries[i] = entries[j] = true;
    }
  std::vector<EntryGroup> out;
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (entries[i]) out.push_back(std::move(groups[i]));
  return out;
}

// The items with the two parts of each entry joined into one piece (kept in
// `store`), so that its columns read as columns of short entries do.
Items join_entries(const Items& items, double unit, std::deque<Piece>& store) {
  const auto groups = entry_groups(items, unit);
  if (groups.empty()) return items;
  std::unordered_map<const Piece*, const Piece*> joined_into;  // term -> entry; meaning -> nullptr
  for (const auto& g : groups)
    for (const auto& [term, meaning] : g.pairs) {
      if (joined_into.contains(term) || joined_into.contains(meaning)) continue;
      joined_into[term] = &store.emplace_back(joined({term, meaning}));
      joined_into[meaning] = nullptr;
    }
  Items out;
  for (const Piece* p : items) {
    const auto it = joined_into.find(p);
    if (it == joined_into.end())
      out.push_back(p);
    else if (it->second)
      out.push_back(it->second);
  }
  return out;
}

// Whether the page's text runs left to right: its longer words are wider
// than tall (turned or vertical text is left to the layout text).
bool runs_across(const WordPage& page) {
  std::size_t longer = 0, across = 0;
  for (std::size_t i = 0; i < page.chars.size(); ++i) {
    if (page.chars[i] < 3) continue;
    ++longer;
    across += page.widths[i] > page.heights[i];
  }
  return double(across) >= 0.8 * double(longer);
}

}  // namespace

std::optional<std::string> reading_order_text(const WordPage& page) {
  if (page.chars.empty() || !runs_across(page)) return std::nullopt;
  const double unit = median(page.heights);
  if (!(unit > 0)) return std::nullopt;
  Items items;
  for (const auto& p : page.pieces) items.push_back(&p);
  std::deque<Piece> entries;
  // The regions' lines the text is read from live as long as the bands.
  auto read = read_bands(join_entries(items, unit, entries), unit);
  if (std::ranges::none_of(read, [](const ReadBand& b) { return b.columns.has_value(); })) return std::nullopt;
  std::vector<std::string_view> out;
  for (auto& [band, cols, not_text] : read) {
    if (!out.empty()) out.push_back("");
    if (!cols) {
      paragraph_lines(band->region(), out);
      continue;
    }
    for (std::size_t i = 0; i < cols->size(); ++i) {
      if (i && ends_paragraph(*(*cols)[i - 1])) out.push_back("");
      paragraph_lines(*(*cols)[i], out);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) text += '\n';
    text += out[i];
  }
  return text + '\n';
}

}  // namespace pdf_words
