// A real terminal for tests: libvterm reads the bytes a test produced and
// the test reads back rows, the cursor and whether the alternate screen is
// on. Used by the overlay's unit tests and by the wrapper's end-to-end
// harness.
#pragma once

#include <string>
#include <string_view>
#include <utility>

struct VTerm;
struct VTermScreen;

namespace zelk::overlay::testing {

class VTermScreen {
 public:
  VTermScreen(int rows, int cols);
  ~VTermScreen();
  VTermScreen(const VTermScreen&) = delete;
  VTermScreen& operator=(const VTermScreen&) = delete;

  // Feeds bytes as the terminal would receive them.
  void Feed(std::string_view bytes);
  void Resize(int rows, int cols);

  // The text of a row (1-based), trailing blanks removed.
  std::string Row(int row) const;
  // All rows joined with line feeds, for failure messages.
  std::string Dump() const;
  // The cursor, 1-based row and column.
  std::pair<int, int> Cursor() const;
  bool AltScreen() const { return altScreen_; }
  bool CursorVisible() const { return cursorVisible_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

 private:
  static int onTermProp(int prop, void* value, void* user);

  ::VTerm* vt_ = nullptr;
  ::VTermScreen* screen_ = nullptr;
  int rows_;
  int cols_;
  bool altScreen_ = false;
  bool cursorVisible_ = true;
};

}  // namespace zelk::overlay::testing
