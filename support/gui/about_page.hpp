#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/gui/about_page_shared.hpp"
#include "ui/node.hpp"
#include "ui/signal.hpp"

namespace vesk::about_page {

using about_page_shared::AboutButtons;
using about_page_shared::AboutLink;
using about_page_shared::AboutPageConfig;

// A rendered element handed in by the caller; equal only to itself.
using Element = std::shared_ptr<const ui::Node>;

struct AboutPageComponentProps {
    ui::Signal<bool> show;  // owned by the caller; the dialog writes false into it to close
    AboutPageConfig config;
    Element logo;            // optional
    Element footer_element;  // optional

    // Equal: the same state handle, equal configurations and the same elements. Returns true when
    // `next` is equal; otherwise takes it over and returns false.
    bool memoize(const AboutPageComponentProps& next);
};

struct LicensesTriggerProps {
    std::string label;
    std::string_view licenses_text;
    // Names the trigger's visibility state in the runtime.
    std::string scope = "about_page.licenses";

    bool memoize(const LicensesTriggerProps& next);
};

struct LicensesDialogComponentProps {
    ui::Signal<bool> show;  // owned by the trigger
    std::string_view licenses_text;

    bool memoize(const LicensesDialogComponentProps& next);
};

// The about dialog: nothing while `show` holds false.
ui::Node AboutPageComponent(const AboutPageComponentProps& props);
// The licences button and the dialog it opens.
ui::Node LicensesTrigger(const LicensesTriggerProps& props);
ui::Node LicensesDialogComponent(const LicensesDialogComponentProps& props);

}  // namespace vesk::about_page
