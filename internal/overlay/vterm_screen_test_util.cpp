/*
 * Feeds bytes to a libvterm terminal and reads back the cells and cursor, so that tests can check
 * what a terminal would show. Callbacks run during Feed record the alternate screen and cursor
 * visibility in the object. Rows and cursor positions count from 1 here, from 0 in libvterm.
 */
#include "internal/overlay/vterm_screen_test_util.h"

#include <vector>

#include <vterm.h>

#include "internal/overlay/text.h"

namespace zelk::overlay::testing {

namespace {

void discardOutput(const char*, size_t, void*) {}

}  // namespace

VTermScreen::VTermScreen(int rows, int cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  // Answers to queries (device attributes, cursor reports) go nowhere.
  vterm_output_set_callback(vt_, discardOutput, nullptr);
  screen_ = vterm_obtain_screen(vt_);
  // Static because libvterm keeps the pointer, not a copy of the table.
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
      return VTermScreen::onTermProp(static_cast<int>(prop), value, user);
    };
    return cb;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  // Without this libvterm ignores switches to the alternate screen. The reset comes last, so the
  // initial properties it reports reach onTermProp.
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

VTermScreen::~VTermScreen() { vterm_free(vt_); }

int VTermScreen::onTermProp(int prop, void* value, void* user) {
  auto* self = static_cast<VTermScreen*>(user);
  // value is a union; the flag is used just for the two boolean properties below.
  bool on = static_cast<VTermValue*>(value)->boolean != 0;
  if (prop == VTERM_PROP_ALTSCREEN) self->altScreen_ = on;
  if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible_ = on;
  return 1;
}

void VTermScreen::Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

void VTermScreen::Resize(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
}

std::string VTermScreen::Row(int row) const {
  std::string text;
  for (int col = 0; col < cols_; ++col) {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row - 1, col}, &cell);
    // Blank cells become spaces to keep later text in its column; those at the end of the row are
    // trimmed.
    if (cell.chars[0] == 0) {
      text.push_back(' ');
      continue;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      AppendUTF8(static_cast<char32_t>(cell.chars[i]), text);
    }
    // A character of width 2 also fills the next cell, which is skipped.
    if (cell.width > 1) col += cell.width - 1;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string VTermScreen::Dump() const {
  std::string all;
  for (int row = 1; row <= rows_; ++row) {
    all += Row(row);
    all += '\n';
  }
  return all;
}

std::pair<int, int> VTermScreen::Cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row + 1, pos.col + 1};
}

}  // namespace zelk::overlay::testing
