// The main window's layout: every control, in the order the window creates
// it (later ones lie on top of earlier ones), with its place in the client
// area, its caption and the name it gives assistive technology. The window
// is built from this table, and the tests read it.
#pragma once

namespace panel {

// What a control is; the window gives each kind its widget and its look.
enum class ControlKind {
    Panel,     // the raised frame that fills the client area; the others lie on it
    Title,     // the window's heading
    Label,     // a bold caption
    Selector,  // the drop-down list of cards
    Button,
    Slider,    // a power or limit control, 0 to 255
    ValueBox,  // a read-only box showing a value
    Bar,       // a progress bar showing the limit the card reported
};

struct ControlLayout {
    const char* name;  // the window's member
    ControlKind kind;
    int left;
    int top;
    int width;
    int height;
    const char* text;            // caption; nullptr where the control has none
    const char* accessibleName;  // nullptr where the caption names it
};

inline constexpr int kClientWidth = 537;
inline constexpr int kClientHeight = 369;
// The top left corner of the window's frame on the screen.
inline constexpr int kWindowLeft = 323;
inline constexpr int kWindowTop = 225;

inline constexpr ControlLayout kWindowLayout[] = {
    {"Panel2", ControlKind::Panel, 0, 0, kClientWidth, kClientHeight, nullptr, nullptr},
    {"StaticText2", ControlKind::Title, 200, 8, 137, 24, "USB Lumistat", nullptr},
    {"Label7", ControlKind::Label, 464, 16, 49, 13, "Device :", nullptr},
    {"ComboBox2", ControlKind::Selector, 457, 36, 64, 21, nullptr, "Device"},
    {"Button1", ControlKind::Button, 456, 64, 65, 21, "REFRESH", "Refresh"},

    {"Label1", ControlKind::Label, 224, 40, 71, 13, "CHANNEL A", nullptr},
    {"Label5", ControlKind::Label, 64, 64, 47, 13, "POWER", nullptr},
    {"TrackBar2", ControlKind::Slider, 128, 56, 273, 33, nullptr, "Channel A power"},
    {"Edit10", ControlKind::ValueBox, 400, 56, 33, 21, nullptr, "Channel A power value"},
    {"Label11", ControlKind::Label, 72, 96, 34, 13, "LIMIT", nullptr},
    {"TrackBar3", ControlKind::Slider, 128, 88, 273, 33, nullptr, "Channel A limit"},
    {"Edit11", ControlKind::ValueBox, 400, 88, 33, 21, nullptr, "Channel A limit value"},
    {"ProgressBar1", ControlKind::Bar, 136, 120, 257, 16, nullptr,
     "Channel A limit reported by the card"},

    {"Label3", ControlKind::Label, 224, 144, 71, 13, "CHANNEL B", nullptr},
    {"Label6", ControlKind::Label, 64, 168, 47, 13, "POWER", nullptr},
    {"TrackBar4", ControlKind::Slider, 128, 160, 273, 33, nullptr, "Channel B power"},
    {"Edit12", ControlKind::ValueBox, 400, 160, 33, 21, nullptr, "Channel B power value"},
    {"Label10", ControlKind::Label, 72, 200, 34, 13, "LIMIT", nullptr},
    {"TrackBar5", ControlKind::Slider, 128, 192, 273, 33, nullptr, "Channel B limit"},
    {"Edit13", ControlKind::ValueBox, 400, 192, 33, 21, nullptr, "Channel B limit value"},
    {"ProgressBar2", ControlKind::Bar, 136, 224, 257, 16, nullptr,
     "Channel B limit reported by the card"},

    {"Label4", ControlKind::Label, 224, 248, 71, 13, "CHANNEL C", nullptr},
    {"Label8", ControlKind::Label, 64, 272, 47, 13, "POWER", nullptr},
    {"TrackBar6", ControlKind::Slider, 128, 264, 273, 33, nullptr, "Channel C power"},
    {"Edit14", ControlKind::ValueBox, 400, 264, 33, 21, nullptr, "Channel C power value"},
    {"Label9", ControlKind::Label, 72, 304, 34, 13, "LIMIT", nullptr},
    {"TrackBar7", ControlKind::Slider, 128, 296, 273, 33, nullptr, "Channel C limit"},
    {"Edit15", ControlKind::ValueBox, 400, 296, 33, 21, nullptr, "Channel C limit value"},
    {"ProgressBar3", ControlKind::Bar, 136, 328, 257, 16, nullptr,
     "Channel C limit reported by the card"},

    {"Button10", ControlKind::Button, 440, 336, 89, 21, "UPDATE LIMITS", "Update limits"},
};

}  // namespace panel
