/*
 * Checks the translations from AT-SPI's vocabulary to the AX one: roles, action names, key
 * bindings and text offsets. Apart from two loose checks on single action names, each test walks a
 * table or a list of fixed inputs through one or two pure functions, so no bus or running
 * application is needed. Role cases are built as bare nodes that carry just a role and state bits.
 */
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include "platform/linux/atspi_actions.h"
#include "platform/linux/atspi_roles.h"
#include "platform/linux/atspi_text_offsets.h"

namespace vek {
namespace {

AtspiNode node(std::uint32_t role, std::initializer_list<AtspiStateType> states = {}) {
    AtspiNode result;
    result.role = role;
    for (AtspiStateType state : states) {
        // Each state is one bit at its own number. The one is 64 bits wide because shifting a
        // plain int by 32 or more is undefined.
        result.states |= std::uint64_t{1} << state;
    }
    return result;
}

TEST(AtspiRoles, TableCases) {
    struct Case {
        AtspiNode node;
        // The parent's role, 0 where it plays no part. It decides menus: the same menu role is
        // AXMenuBarItem under a menu bar and AXMenuItem under another menu.
        std::uint32_t parent;
        const char* role;
        const char* subrole;
    };
    const Case cases[] = {
        {node(ATSPI_ROLE_PUSH_BUTTON), 0, "AXButton", ""},
        {node(ATSPI_ROLE_TOGGLE_BUTTON), 0, "AXCheckBox", "AXToggle"},
        {node(ATSPI_ROLE_CHECK_BOX), 0, "AXCheckBox", ""},
        {node(ATSPI_ROLE_PASSWORD_TEXT), 0, "AXTextField", "AXSecureTextField"},
        {node(ATSPI_ROLE_TEXT, {ATSPI_STATE_SINGLE_LINE}), 0, "AXTextField", ""},
        {node(ATSPI_ROLE_TEXT, {ATSPI_STATE_MULTI_LINE}), 0, "AXTextArea", ""},
        {node(ATSPI_ROLE_ENTRY), 0, "AXTextField", ""},
        {node(ATSPI_ROLE_COMBO_BOX), 0, "AXPopUpButton", ""},
        {node(ATSPI_ROLE_COMBO_BOX, {ATSPI_STATE_EDITABLE}), 0, "AXComboBox", ""},
        {node(ATSPI_ROLE_FRAME), 0, "AXWindow", "AXStandardWindow"},
        {node(ATSPI_ROLE_DIALOG), 0, "AXWindow", "AXDialog"},
        {node(ATSPI_ROLE_MENU), ATSPI_ROLE_MENU_BAR, "AXMenuBarItem", ""},
        {node(ATSPI_ROLE_MENU), ATSPI_ROLE_MENU, "AXMenuItem", ""},
        {node(ATSPI_ROLE_MENU_ITEM), ATSPI_ROLE_MENU, "AXMenuItem", ""},
        {node(ATSPI_ROLE_PAGE_TAB), 0, "AXRadioButton", "AXTabButton"},
        {node(ATSPI_ROLE_LABEL), 0, "AXStaticText", ""},
        {node(ATSPI_ROLE_SPIN_BUTTON), 0, "AXIncrementor", ""},
        {node(ATSPI_ROLE_FILLER), 0, "AXGroup", ""},
        {node(ATSPI_ROLE_TERMINAL), 0, "AXTerminal", ""},
        {node(ATSPI_ROLE_DOCUMENT_SPREADSHEET), 0, "AXDocumentSpreadsheet", ""},
    };
    for (const Case& test : cases) {
        AXRoleNames names = axRoleNames(test.node, test.parent);
        EXPECT_EQ(names.role, test.role) << test.node.role;
        EXPECT_EQ(names.subrole, test.subrole) << test.node.role;
    }
    // No role of AT-SPI's table reads as an empty name.
    for (std::uint32_t role = 0; role < ATSPI_ROLE_LAST_DEFINED; ++role) {
        // Longer than two characters, so a bare "AX" prefix with nothing after it fails as well as
        // an empty string.
        EXPECT_GT(axRoleNames(node(role), 0).role.size(), 2u) << role;
    }
}

// The role takes part in the result: "activate" confirms a text field but presses a menu item.
// Names without an AX counterpart come back unchanged, as "Scroll Left" does, while SetFocus gives
// an empty string.
TEST(AtspiActions, NamesInEveryToolkitsSpelling) {
    struct Case {
        const char* atspi;
        const char* role;
        const char* ax;  // "" when the action is not listed
    };
    const Case cases[] = {
        {"click", "AXButton", "AXPress"},
        {"Press", "AXButton", "AXPress"},
        {"toggle", "AXCheckBox", "AXPress"},
        {"Toggle", "AXCheckBox", "AXPress"},  // Qt
        {"activate", "AXTextField", "AXConfirm"},
        {"activate", "AXMenuItem", "AXPress"},
        {"ShowMenu", "AXPopUpButton", "AXShowMenu"},  // Qt
        {"increment", "AXSlider", "AXIncrement"},
        {"decrement", "AXSlider", "AXDecrement"},
        {"Increase", "AXIncrementor", "AXIncrement"},  // Qt spin boxes, sliders, scroll bars
        {"Decrease", "AXScrollBar", "AXDecrement"},
        {"SetFocus", "AXTextArea", ""},  // Qt: focus is the settable AXFocused
        {"SetFocus", "AXButton", ""},
        {"expand or contract", "AXRow", "expand or contract"},
        {"Scroll Left", "AXScrollBar", "Scroll Left"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(axActionName(test.atspi, test.role), test.ax) << test.atspi << " on " << test.role;
    }
}

// What GetActions answers in each toolkit, and whether the names must be asked again one by one.
TEST(AtspiActions, WhichBulkAnswersAreAskedAgain) {
    using Actions = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* toolkit;
        // Pairs of action name and key binding, as the bulk reply lists them.
        Actions actions;
        bool askAgain;
    };
    const Case cases[] = {
        {"GTK button", {{"click", ""}}, false},
        {"Qt menu item (binding only from GetKeyBinding)", {{"Press", ""}}, false},
        {"GTK menu item with its accelerator", {{"click", "<Primary>v"}}, false},
        {"Firefox web content: none", {}, true},
        {"Chromium: unnamed", {{"", ""}}, true},
        {"Firefox: the empty binding as every part", {{";;", ";;"}}, true},
        {"Firefox menu: the binding as every part", {{"<Alt>F;", "<Alt>F;"}}, true},
        {"one good, one unnamed", {{"click", ""}, {"", ""}}, true},
    };
    for (const Case& test : cases) {
        // One bad name is enough to ask again for the whole list, and so is an empty list. A name
        // counts as bad when it is empty, holds just separators, or repeats its own binding.
        EXPECT_EQ(atspiActionsNeedNaming(test.actions), test.askAgain) << test.toolkit;
    }
    // The single-name check sees no binding, so it is tried here with separators and with a real
    // name.
    EXPECT_TRUE(atspiActionUnnamed(";;"));
    EXPECT_FALSE(atspiActionUnnamed("click"));
}

// Of several bindings joined by semicolons the last one, the accelerator, is used. In the
// modifiers 1 stands for Shift and 8 for the absence of Control, so <Shift>Insert gives 8 + 1 = 9
// and <Control><Shift>v gives 1. Single letters are lowered, key names such as Insert keep their
// case, and in "Ctrl++" the second plus is the key itself.
TEST(AtspiActions, KeyBindingsInEveryForm) {
    struct Case {
        const char* binding;
        const char* character;
        int modifiers;
    };
    const Case cases[] = {
        {"<Control>v", "v", 0},
        {"<Primary>v", "v", 0},
        {"Ctrl+V", "v", 0},
        {"p;<Alt>e:p;<Control>v", "v", 0},
        {"<Control><Shift>v", "v", 1},
        {"<Shift>Insert", "Insert", 9},
        {"", "", 8},
        {"Ctrl++", "+", 0},
    };
    for (const Case& test : cases) {
        AXKeyBinding key = axKeyBinding(test.binding);
        EXPECT_EQ(key.character, test.character) << test.binding;
        EXPECT_EQ(key.modifiers, test.modifiers) << test.binding;
    }
}

TEST(AtspiTextOffsets, CodePointsAndUTF16UnitsBothWays) {
    // Four code points, five UTF-16 units and eight UTF-8 bytes, so an offset counted in the wrong
    // unit shows up. The last escape ends before z because z is not a hexadecimal digit.
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, e-acute, an emoji (two units), z
    EXPECT_EQ(utf16Offset(text, 0), 0);
    EXPECT_EQ(utf16Offset(text, 2), 2);
    // Three code points take 1 + 1 + 2 units, the emoji being a surrogate pair.
    EXPECT_EQ(utf16Offset(text, 3), 4);
    EXPECT_EQ(utf16Offset(text, 4), 5);
    // An offset past the end is held to the text's length: 5 units in this direction, 4 code
    // points in the other.
    EXPECT_EQ(utf16Offset(text, 99), 5);
    EXPECT_EQ(codePointOffset(text, 4), 3);
    EXPECT_EQ(codePointOffset(text, 5), 4);
    EXPECT_EQ(codePointOffset(text, 2), 2);
    EXPECT_EQ(codePointOffset(text, 99), 4);
}

}  // namespace
}  // namespace vek
