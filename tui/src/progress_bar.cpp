#include "tui/src/progress_bar.hpp"

#include <algorithm>
#include <cmath>

#include "tui/src/text.hpp"
#include "tui/src/widgets.hpp"

namespace korvan::tui {
namespace {

constexpr std::string_view kFull = "█";
constexpr std::string_view kLight = "░";

}  // namespace

std::string progress_bar_text(std::size_t width, double ratio) {
  const double scaled = std::round(ratio * static_cast<double>(width));
  std::size_t filled = 0;
  if (std::isnan(scaled) || scaled <= 0) {
    filled = 0;
  } else if (scaled >= static_cast<double>(width)) {
    filled = width;
  } else {
    filled = static_cast<std::size_t>(scaled);
  }
  std::string out;
  out.reserve(width * 3);
  for (std::size_t i = 0; i < width; ++i) out += i < filled ? kFull : kLight;
  return out;
}

double ProgressBar::ratio() const {
  if (total == 0) return 0.0;
  return std::min(1.0, static_cast<double>(current) / static_cast<double>(total));
}

std::uint32_t ProgressBar::percentage() const {
  const double p = ratio() * 100.0;
  if (!(p > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(p, 4294967295.0));
}

std::string ProgressBar::suffix() const {
  std::string out;
  if (label) out += " " + *label;
  if (show_percentage) out += " " + std::to_string(percentage()) + "%";
  return out;
}

std::string ProgressBar::render_text(std::size_t bar_width) const {
  return progress_bar_text(bar_width, ratio()) + suffix();
}

void ProgressBar::render(const Rect& area, Buffer& buf) const {
  if (area.width < 3 || area.height == 0) return;
  const std::string tail = suffix();
  const std::size_t bar_width = area.width > tail.size() ? area.width - tail.size() : 0;
  if (bar_width >= 5) {
    buf.set_string(area.x, area.y, progress_bar_text(bar_width, ratio()), style);
    if (!tail.empty()) {
      const Rect where{static_cast<std::uint16_t>(area.x + bar_width), area.y, static_cast<std::uint16_t>(tail.size()),
                       1};
      render_paragraph(Line(tail), label_style, where.intersection(buf.area()), buf);
    }
    return;
  }
  render_paragraph(Line(std::string(trim_start(tail))), label_style, area, buf);
}

}  // namespace korvan::tui
