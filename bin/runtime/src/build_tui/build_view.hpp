#pragma once
// The model of the interactive build view: what one build has reported so
// far, folded from its BuildEvents in arrival order, plus the scroll position
// of the output pane. Pure data: no terminal, no clock, no locking (the view's
// thread is its only user).
//
// Stages and instructions are kept by position: stage i is the stage whose
// index is i. Events naming a stage or instruction that does not exist yet are
// ignored, except StageStarted and InstructionStarted, which fill the gap with
// placeholders (a stage with no name, no base image and no instructions; an
// instruction with no text, Pending).
//
// Output lines are never discarded while the view lives; drawing reads only
// the visible window of them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "builder/src/events.hpp"

namespace korvan::cli {

enum class InstructionState { Pending, Running, Complete, Failed };

struct InstructionInfo {
  std::string text;
  InstructionState state = InstructionState::Pending;
  bool cached = false;  // meaningful only when Complete
  bool operator==(const InstructionInfo&) const = default;
};

struct StageInfo {
  std::size_t index = 0;
  std::optional<std::string> name;
  std::string base_image;
  std::vector<InstructionInfo> instructions;
  bool complete = false;
  bool operator==(const StageInfo&) const = default;
};

struct OutputLine {
  std::string text;
  bool is_stderr = false;
  bool operator==(const OutputLine&) const = default;
};

// Lines one page of scrolling moves, whatever the pane's real height.
inline constexpr std::size_t kOutputPage = 10;

struct BuildView {
  std::vector<StageInfo> stages;
  std::vector<OutputLine> output;
  std::optional<std::string> error;  // outranks `image` when both are set
  std::optional<std::string> image;
  std::size_t current_stage = 0;        // the stage last started
  std::size_t current_instruction = 0;  // the instruction last started in it
  std::size_t scroll_offset = 0;        // first output line shown
  bool complete = false;                // the build has ended, in any way

  // Folds one event into the model.
  void apply(const builder::BuildEvent& event);
  // The event stream ended: a build that reported no end is shown as failed
  // with "Build ended unexpectedly". Idempotent; nothing after a final event.
  void channel_closed();

  // "Initializing..." before the first stage, else
  // "Stage {n}/{count}: {name }({base image})".
  std::string stage_line() const;
  // Instructions Complete (cached or not) over all stages, and all of them.
  std::size_t done_instructions() const;
  std::size_t total_instructions() const;

  // Scrolling of the output pane; `max_scroll` is the line count minus one
  // page, floored at 0.
  std::size_t max_scroll() const;
  void scroll_up(std::size_t lines);
  void scroll_down(std::size_t lines);
  void scroll_home() { scroll_offset = 0; }
  void scroll_end() { scroll_offset = max_scroll(); }
};

}  // namespace korvan::cli
