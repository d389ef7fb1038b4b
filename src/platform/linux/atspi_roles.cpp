/*
 * Maps an AT-SPI role number to the AX role and subrole strings that stand for it, mostly through
 * one switch with no state of its own. A few roles need more than their number: text looks at the
 * node's line states, a combo box at its editable state, and menus and their items at the parent's
 * role. A role without a case gets a name built from AT-SPI's own. The window test is a separate
 * switch over the same role numbers.
 */
#include "platform/linux/atspi_roles.h"

#include <atspi/atspi-constants.h>
#include <atspi/atspi.h>

#include <array>
#include <cctype>

namespace vek {

namespace {

// A role the table does not name keeps a readable name: "AX" plus AT-SPI's own role name in upper camel
// case ("terminal" -> AXTerminal), never an empty one.
std::string readableName(std::uint32_t role) {
    std::string out = "AX";
    // The range check comes before the cast, so a number the application sent from beyond the
    // known roles never reaches the library and ends as AXUnknown.
    gchar* name =
        role < ATSPI_ROLE_LAST_DEFINED ? atspi_role_get_name(static_cast<AtspiRole>(role)) : nullptr;
    if (name == nullptr) {
        return "AXUnknown";
    }
    // Starts true so that the first letter is raised too. A separator is dropped and raises the
    // letter after it: "date editor" gives "Date", then "Editor", so AXDateEditor.
    bool upper = true;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '_' || *c == '-') {
            upper = true;
            continue;
        }
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold.
        out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c);
        upper = false;
    }
    // The library hands over a newly allocated string, so it is released here, once the loop has
    // copied what it needs.
    g_free(name);
    // A length of 2 means that only the "AX" prefix is there: the name was empty or all
    // separators.
    return out.size() > 2 ? out : "AXUnknown";
}

}  // namespace

// These five roles are the ones axRoleNames turns into AXWindow. A role added to one switch
// belongs in the other too, or an object would be named a window and not be treated as one.
bool isAtspiWindowRole(std::uint32_t role) {
    switch (role) {
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_ALERT:
        case ATSPI_ROLE_FILE_CHOOSER:
            return true;
        default:
            return false;
    }
}

AXRoleNames axRoleNames(const AtspiNode& node, std::uint32_t parentRole) {
    // Only the combo box case uses this: one that can be typed into is an AXComboBox, one that
    // only offers choices an AXPopUpButton.
    const bool editable = node.has(ATSPI_STATE_EDITABLE);
    switch (node.role) {
        case ATSPI_ROLE_APPLICATION:
            return {"AXApplication", ""};
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
            return {"AXWindow", "AXStandardWindow"};
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_ALERT:
        case ATSPI_ROLE_FILE_CHOOSER:
            return {"AXWindow", "AXDialog"};
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_PUSH_BUTTON_MENU:
            return {"AXButton", ""};
        case ATSPI_ROLE_TOGGLE_BUTTON:
            return {"AXCheckBox", "AXToggle"};
        case ATSPI_ROLE_CHECK_BOX:
            return {"AXCheckBox", ""};
        case ATSPI_ROLE_RADIO_BUTTON:
            return {"AXRadioButton", ""};
        case ATSPI_ROLE_PASSWORD_TEXT:
            return {"AXTextField", "AXSecureTextField"};
        case ATSPI_ROLE_ENTRY:
            return {"AXTextField", ""};
        // Only single-line without multi-line makes a field. A node with both states, or with
        // neither, becomes a text area.
        case ATSPI_ROLE_TEXT:
            // GTK's GtkTextView and most toolkits' editors say MULTI_LINE; a single-line text is a field.
            return node.has(ATSPI_STATE_SINGLE_LINE) && !node.has(ATSPI_STATE_MULTI_LINE)
                       ? AXRoleNames{"AXTextField", ""}
                       : AXRoleNames{"AXTextArea", ""};
        case ATSPI_ROLE_DOCUMENT_TEXT:
            return {"AXTextArea", ""};
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_CAPTION:
        case ATSPI_ROLE_ACCELERATOR_LABEL:
            return {"AXStaticText", ""};
        case ATSPI_ROLE_HEADING:
            return {"AXHeading", ""};
        case ATSPI_ROLE_PARAGRAPH:
            return {"AXGroup", ""};
        case ATSPI_ROLE_COMBO_BOX:
            return editable ? AXRoleNames{"AXComboBox", ""} : AXRoleNames{"AXPopUpButton", ""};
        case ATSPI_ROLE_SLIDER:
            return {"AXSlider", ""};
        case ATSPI_ROLE_SPIN_BUTTON:
            return {"AXIncrementor", ""};
        case ATSPI_ROLE_MENU_BAR:
            return {"AXMenuBar", ""};
        // A menu is named as the item that opens it, so a submenu inside another menu is an
        // AXMenuItem. AXMenu itself is kept for popup menus.
        case ATSPI_ROLE_MENU:
            return parentRole == ATSPI_ROLE_MENU_BAR ? AXRoleNames{"AXMenuBarItem", ""}
                                                     : AXRoleNames{"AXMenuItem", ""};
        case ATSPI_ROLE_POPUP_MENU:
            return {"AXMenu", ""};
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
        case ATSPI_ROLE_TEAROFF_MENU_ITEM:
            return parentRole == ATSPI_ROLE_MENU_BAR ? AXRoleNames{"AXMenuBarItem", ""}
                                                     : AXRoleNames{"AXMenuItem", ""};
        case ATSPI_ROLE_FILLER:
        case ATSPI_ROLE_PANEL:
        case ATSPI_ROLE_SECTION:
        case ATSPI_ROLE_GROUPING:
        case ATSPI_ROLE_FORM:
        case ATSPI_ROLE_LAYERED_PANE:
        case ATSPI_ROLE_ROOT_PANE:
        case ATSPI_ROLE_GLASS_PANE:
        case ATSPI_ROLE_OPTION_PANE:
        case ATSPI_ROLE_INTERNAL_FRAME:
        case ATSPI_ROLE_VIEWPORT:
        case ATSPI_ROLE_HTML_CONTAINER:
        case ATSPI_ROLE_EMBEDDED:
        case ATSPI_ROLE_INFO_BAR:
        case ATSPI_ROLE_STATUS_BAR:
        case ATSPI_ROLE_HEADER:
        case ATSPI_ROLE_FOOTER:
        case ATSPI_ROLE_LANDMARK:
        case ATSPI_ROLE_ARTICLE:
        case ATSPI_ROLE_BLOCK_QUOTE:
            return {"AXGroup", ""};
        case ATSPI_ROLE_SPLIT_PANE:
            return {"AXSplitGroup", ""};
        case ATSPI_ROLE_SCROLL_PANE:
            return {"AXScrollArea", ""};
        case ATSPI_ROLE_SCROLL_BAR:
            return {"AXScrollBar", ""};
        case ATSPI_ROLE_PAGE_TAB_LIST:
            return {"AXTabGroup", ""};
        // Shares AXRadioButton with real radio buttons; only the subrole tells a tab from them.
        case ATSPI_ROLE_PAGE_TAB:
            return {"AXRadioButton", "AXTabButton"};
        case ATSPI_ROLE_LINK:
            return {"AXLink", ""};
        case ATSPI_ROLE_IMAGE:
        case ATSPI_ROLE_ICON:
        case ATSPI_ROLE_ANIMATION:
        case ATSPI_ROLE_DESKTOP_ICON:
            return {"AXImage", ""};
        case ATSPI_ROLE_TABLE:
            return {"AXTable", ""};
        case ATSPI_ROLE_TREE_TABLE:
        case ATSPI_ROLE_TREE:
            return {"AXOutline", ""};
        case ATSPI_ROLE_TABLE_CELL:
            return {"AXCell", ""};
        case ATSPI_ROLE_TABLE_ROW:
        case ATSPI_ROLE_TREE_ITEM:
        case ATSPI_ROLE_LIST_ITEM:
            return {"AXRow", ""};
        case ATSPI_ROLE_COLUMN_HEADER:
        case ATSPI_ROLE_TABLE_COLUMN_HEADER:
        case ATSPI_ROLE_ROW_HEADER:
        case ATSPI_ROLE_TABLE_ROW_HEADER:
            return {"AXCell", "AXTableHeader"};
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_BOX:
            return {"AXList", ""};
        case ATSPI_ROLE_TOOL_BAR:
            return {"AXToolbar", ""};
        case ATSPI_ROLE_TOOL_TIP:
            return {"AXHelpTag", ""};
        case ATSPI_ROLE_PROGRESS_BAR:
        case ATSPI_ROLE_LEVEL_BAR:
            return {"AXProgressIndicator", ""};
        case ATSPI_ROLE_SEPARATOR:
            return {"AXSplitter", ""};
        case ATSPI_ROLE_DOCUMENT_WEB:
        case ATSPI_ROLE_DOCUMENT_FRAME:
        case ATSPI_ROLE_DOCUMENT_EMAIL:
            return {"AXWebArea", ""};
        case ATSPI_ROLE_CALENDAR:
            return {"AXGroup", "AXCalendar"};
        case ATSPI_ROLE_DIAL:
            return {"AXSlider", ""};
        // Named here so that the invalid role also reads AXUnknown, rather than getting a name of
        // its own from the default.
        case ATSPI_ROLE_UNKNOWN:
        case ATSPI_ROLE_INVALID:
            return {"AXUnknown", ""};
        // Giving a role its own case above changes the name that readers saw for it until then,
        // such as AXTerminal.
        default:
            return {readableName(node.role), ""};
    }
}

}  // namespace vek
