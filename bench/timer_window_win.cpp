// The floor under the window program's idle CPU: a window that does nothing
// but take a 40 ms timer, as DIVadir.exe's main window does. Under Wine
// every timer message costs round trips to the Wine server, which no
// program can avoid; scripts/bench-window measures this window beside
// DIVadir.exe so the program's own share can be told apart.
//
// With "--panel" the window also does what the idle operator window must
// do besides: a row of push buttons, and a child panel repainted once a
// second (the LCD shows a newly measured rate every second) with a dozen
// texts in a 20-pixel ClearType monospaced font, drawn into a memory bitmap
// and copied to the screen.
#include <windows.h>

#include <cwchar>

namespace {

HWND panel = nullptr;
HFONT panelFont = nullptr;
int ticks = 0;

void paintPanel(HWND w) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  RECT all{};
  GetClientRect(w, &all);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, all.right, all.bottom);
  HGDIOBJ oldBitmap = SelectObject(mem, bitmap);
  HBRUSH back = CreateSolidBrush(RGB(198, 214, 226));
  FillRect(mem, &all, back);
  DeleteObject(back);
  SetBkMode(mem, TRANSPARENT);
  SetTextColor(mem, RGB(16, 32, 96));
  for (int i = 0; i < 12; ++i) {
    HGDIOBJ oldFont = SelectObject(mem, panelFont);
    RECT r{8 + (i % 3) * 140, 6 + (i / 3) * 30, 148 + (i % 3) * 140, 36 + (i / 3) * 30};
    DrawTextW(mem, L"RX1  128 kb/s", -1, &r, DT_SINGLELINE | DT_VCENTER);
    SelectObject(mem, oldFont);
  }
  BitBlt(dc, 0, 0, all.right, all.bottom, mem, 0, 0, SRCCOPY);
  SelectObject(mem, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(mem);
  EndPaint(w, &ps);
}

LRESULT CALLBACK panelProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_PAINT) {
    paintPanel(w);
    return 0;
  }
  return DefWindowProcW(w, msg, wParam, lParam);
}

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  if (msg == WM_TIMER && panel != nullptr) {
    if (++ticks % 25 == 0) InvalidateRect(panel, nullptr, FALSE);
    return 0;
  }
  return DefWindowProcW(w, msg, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"SonvaleTimerBaseline";
  if (!RegisterClassExW(&wc)) return 1;
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Timer baseline", WS_OVERLAPPEDWINDOW, 10, 10, 600, 400, nullptr,
                           nullptr, instance, nullptr);
  if (w == nullptr) return 1;
  if (commandLine != nullptr && std::wcsstr(commandLine, L"--panel") != nullptr) {
    WNDCLASSEXW pc = wc;
    pc.lpfnWndProc = panelProc;
    pc.hbrBackground = nullptr;
    pc.lpszClassName = L"SonvaleTimerBaselinePanel";
    if (!RegisterClassExW(&pc)) return 1;
    panelFont = CreateFontW(-20, 0, 0, 0, 500, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Consolas");
    panel = CreateWindowExW(0, pc.lpszClassName, L"", WS_CHILD | WS_VISIBLE, 10, 10, 440, 130, w, nullptr, instance,
                            nullptr);
    for (int i = 0; i < 12; ++i) {
      CreateWindowExW(0, L"BUTTON", L"Conectar", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10 + (i % 4) * 140,
                      160 + (i / 4) * 40, 130, 30, w, nullptr, instance, nullptr);
    }
  }
  ShowWindow(w, SW_SHOW);
  SetTimer(w, 1, 40, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  KillTimer(w, 1);
  if (panelFont != nullptr) DeleteObject(panelFont);
  return 0;
}
