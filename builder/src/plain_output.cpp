#include "builder/src/plain_output.hpp"

#include <string_view>

namespace korvan::builder {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr std::string_view kCyan = "36", kYellow = "33", kGreen = "32", kRed = "31", kDim = "2";

}  // namespace

std::vector<PlainLine> PlainBuildOutput::lines_for(const BuildEvent& event) const {
  auto paint = [&](std::string_view code, const std::string& text) {
    if (!color_) return text;
    return "\x1b[" + std::string(code) + "m" + text + "\x1b[0m";
  };
  std::vector<PlainLine> out;
  auto line = [&](bool err, std::string text) { out.push_back({err, std::move(text) + "\n"}); };
  std::visit(Overloaded{
                 [&](const event::StageStarted& e) {
                   line(false, paint(kCyan, "==> Stage " + std::to_string(e.index + 1) + ": " +
                                                e.name.value_or("unnamed") + " (" + e.base_image + ")"));
                 },
                 [&](const event::InstructionStarted& e) { line(false, paint(kYellow, "  -> " + e.instruction)); },
                 [&](const event::Output& e) {
                   if (!verbose_) return;
                   if (e.is_stderr)
                     line(true, "     " + paint(kDim, e.line));
                   else
                     line(false, "     " + e.line);
                 },
                 [&](const event::InstructionComplete& e) {
                   if (verbose_ && e.cached) line(false, "     " + paint(kCyan, "[cached]"));
                 },
                 [&](const event::StageComplete& e) {
                   if (verbose_) line(false, paint(kGreen, "  Stage " + std::to_string(e.index + 1) + " complete"));
                 },
                 [&](const event::BuildComplete& e) {
                   line(false, "");
                   line(false, paint(kGreen, "Build complete: " + e.image));
                 },
                 [&](const event::BuildFailed& e) {
                   line(false, "");
                   line(true, paint(kRed, "Build failed: " + e.error));
                 },
             },
             event);
  return out;
}

void PlainBuildOutput::handle_event(const BuildEvent& event) const {
  for (const auto& l : lines_for(event)) {
    std::FILE* f = l.to_stderr ? err_ : out_;
    (void)std::fwrite(l.text.data(), 1, l.text.size(), f);
    (void)std::fflush(f);
  }
}

}  // namespace korvan::builder
