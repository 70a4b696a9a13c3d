#include "bin/runtime/src/build_tui/build_view.hpp"

#include <algorithm>
#include <type_traits>

namespace korvan::cli {
namespace {

namespace ev = builder::event;

// Whole pages at the bottom: a view within one line of the end follows new
// output, one scrolled further up stays put.
void follow_output(BuildView& v) {
  const std::size_t n = v.output.size();
  const std::size_t bottom_edge = n >= kOutputPage + 1 ? n - (kOutputPage + 1) : 0;
  if (v.scroll_offset >= bottom_edge) v.scroll_offset = n >= kOutputPage ? n - kOutputPage : 0;
}

StageInfo make_stage(std::size_t index, std::optional<std::string> name = std::nullopt, std::string base_image = {}) {
  StageInfo s;
  s.index = index;
  s.name = std::move(name);
  s.base_image = std::move(base_image);
  return s;
}

InstructionInfo* instruction_at(BuildView& v, std::size_t stage, std::size_t index) {
  if (stage >= v.stages.size()) return nullptr;
  auto& list = v.stages[stage].instructions;
  return index < list.size() ? &list[index] : nullptr;
}

}  // namespace

void BuildView::apply(const builder::BuildEvent& event) {
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::StageStarted>) {
          while (stages.size() < e.index + 1) stages.push_back(make_stage(stages.size()));
          // A stage started again starts over: its earlier instructions go.
          stages[e.index] = make_stage(e.index, e.name, e.base_image);
          current_stage = e.index;
          current_instruction = 0;
        } else if constexpr (std::is_same_v<T, ev::InstructionStarted>) {
          if (e.stage >= stages.size()) return;
          auto& list = stages[e.stage].instructions;
          if (list.size() < e.index + 1) list.resize(e.index + 1);
          list[e.index] = InstructionInfo{e.instruction, InstructionState::Running, false};
          current_instruction = e.index;
        } else if constexpr (std::is_same_v<T, ev::Output>) {
          output.push_back(OutputLine{e.line, e.is_stderr});
          follow_output(*this);
        } else if constexpr (std::is_same_v<T, ev::InstructionComplete>) {
          if (InstructionInfo* i = instruction_at(*this, e.stage, e.index)) {
            i->state = InstructionState::Complete;
            i->cached = e.cached;
          }
        } else if constexpr (std::is_same_v<T, ev::StageComplete>) {
          if (e.index < stages.size()) stages[e.index].complete = true;
        } else if constexpr (std::is_same_v<T, ev::BuildComplete>) {
          complete = true;
          image = e.image;
        } else if constexpr (std::is_same_v<T, ev::BuildFailed>) {
          complete = true;
          error = e.error;
          InstructionInfo* i = instruction_at(*this, current_stage, current_instruction);
          if (i && i->state == InstructionState::Running) i->state = InstructionState::Failed;
        }
      },
      event);
}

void BuildView::channel_closed() {
  if (complete) return;
  complete = true;
  if (!error && !image) error = "Build ended unexpectedly";
}

std::string BuildView::stage_line() const {
  if (current_stage >= stages.size()) return "Initializing...";
  const StageInfo& s = stages[current_stage];
  return "Stage " + std::to_string(current_stage + 1) + "/" + std::to_string(stages.size()) + ": " +
         (s.name ? *s.name + " " : std::string()) + "(" + s.base_image + ")";
}

std::size_t BuildView::done_instructions() const {
  std::size_t n = 0;
  for (const auto& s : stages)
    n += static_cast<std::size_t>(std::count_if(s.instructions.begin(), s.instructions.end(), [](const auto& i) {
      return i.state == InstructionState::Complete;
    }));
  return n;
}

std::size_t BuildView::total_instructions() const {
  std::size_t n = 0;
  for (const auto& s : stages) n += s.instructions.size();
  return n;
}

std::size_t BuildView::max_scroll() const { return output.size() > kOutputPage ? output.size() - kOutputPage : 0; }

void BuildView::scroll_up(std::size_t lines) { scroll_offset = scroll_offset > lines ? scroll_offset - lines : 0; }

void BuildView::scroll_down(std::size_t lines) {
  const std::size_t max = max_scroll();
  if (scroll_offset < max) scroll_offset = std::min(scroll_offset + lines, max);
}

}  // namespace korvan::cli
