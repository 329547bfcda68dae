// The web view's pages carried out by the main window: navigation and scripts in the web view,
// the title, the browser, the sign-in notice in the tray, and the private messages that bring
// background results to the UI thread.
#include <windows.h>

#include "messenger/desk_windows.hpp"
#include "messenger/texts.hpp"

namespace messenger {
namespace {

class windowsDeskPort final : public deskPort {
 public:
  bool webWorks() const override {
    const desk& d = theDesk();
    return d.webOK && d.web != nullptr;
  }
  bool webInitDone() const override { return theDesk().webInitDone; }
  void navigate(const std::string& address) override { theDesk().web->Navigate(address); }
  void runScript(const std::string& script) override { theDesk().web->Eval(script); }
  base::Result<std::string> currentAddress() override { return theDesk().web->GetSource(); }
  bool mainExists() const override { return theDesk().main != nullptr; }
  bool mainVisible() const override { return messenger::mainVisible(); }
  void showMain() override { messenger::showMain(); }
  void bringMainToFront() override { messenger::showMain(); }
  void setTitle(const std::string& title) override {
    SetWindowTextW(theDesk().main, base::wide(title).c_str());
  }
  bool openInBrowser(const std::string& address) override {
    return messenger::openInBrowser(address);
  }
  void showSignInNotice() override {
    balloon(boxTitle, wordsFor(windowsLocale()).signInNeeded, {true, {}, {}});
  }
  void showMissingWebView() override { messenger::showMissingWebView(theDesk().main); }
  void postMissingWebView() override { base::postTo(theDesk().main, msgMissingWebView); }
  // The main window exists before any sign-in starts, and its handle never changes.
  void postSignInDone() override { base::postTo(theDesk().main, msgSignInDone); }
  void postOpenApp() override { base::postTo(theDesk().main, msgOpenApp); }
};

}  // namespace

void makePages(desk& d) {
  d.pagesPort = std::make_unique<windowsDeskPort>();
  deskPagesOptions o;
  o.suite = d.build.suite;
  o.staging = d.build.staging;
  o.settingsFile = d.settingsFile;
  d.pages = std::make_unique<deskPages>(*d.pagesPort, std::move(o));
}

}  // namespace messenger
