// The floor under the window program's idle CPU: a window that does nothing
// but take a 40 ms timer, as DIVadir.exe's main window does. Under Wine
// every timer message costs round trips to the Wine server, which no
// program can avoid; scripts/bench-window measures this window beside
// DIVadir.exe so the program's own share can be told apart.
#include <windows.h>

namespace {

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"SonvaleTimerBaseline";
  if (!RegisterClassExW(&wc)) return 1;
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Timer baseline", WS_OVERLAPPEDWINDOW, 10, 10, 400, 300, nullptr,
                           nullptr, instance, nullptr);
  if (w == nullptr) return 1;
  ShowWindow(w, SW_SHOW);
  SetTimer(w, 1, 40, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  KillTimer(w, 1);
  return 0;
}
