// qvremote host: serves a synthetic screen and reports what the viewer does.
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/net.hpp"
#include "modes.hpp"
#include "remotedesk/host.hpp"
#include "remotedesk/synthetic.hpp"

namespace qvremote {

namespace {

using namespace std::chrono_literals;
using namespace remotedesk;

class cliUI final : public HostUI {
 public:
  explicit cliUI(bool accept) : accept_(accept) {}
  bool Ask(const std::string& peer) override {
    emit("ask", {{"name", peer}});
    asked = true;
    return accept_;
  }
  void Started(const std::string& peer) override { emit("started", {{"name", peer}}); }
  void Ended() override { emit("ended"); }
  std::atomic<bool> asked{false};

 private:
  bool accept_;
};

class cliInjector final : public Injector {
 public:
  base::Status Inject(const Input& ev, int w, int h, const Mapping& m) override {
    base::Json j;
    switch (ev.Kind) {
      case inputMove:
        j = {{"kind", "move"}, {"x", ev.X}, {"y", ev.Y}};
        if (auto p = pointerTarget(ev, w, h, m)) {
          j["desktop_x"] = p->X;
          j["desktop_y"] = p->Y;
        }
        break;
      case inputButton:
        j = {{"kind", "button"}, {"button", ev.Button}, {"down", ev.Down}};
        break;
      case inputWheel:
        j = {{"kind", "wheel"}, {"horiz", ev.Horiz}, {"delta", ev.Delta}};
        break;
      case inputKey:
        j = {{"kind", "key"},
             {"vk", ev.VK},
             {"scan", ev.Scan},
             {"down", ev.Down},
             {"extended", ev.Extended}};
        break;
    }
    emit("input", std::move(j));
    return {};
  }
};

// A clipboard in memory: the viewer's text lands in it (and is reported); each line typed on
// standard input becomes the host's own clipboard text.
class cliClipboard final : public Clipboard {
 public:
  std::optional<std::string> Poll() override {
    std::lock_guard lock(mu_);
    auto t = std::move(pending_);
    pending_.reset();
    return t;
  }
  void Write(const std::string& text) override {
    emit("clipboard", {{"text", text}});
    set(text);  // as a real clipboard, its own writes show up as changes
  }
  void set(std::string text) {
    std::lock_guard lock(mu_);
    pending_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> pending_;
};

int run(const Mode& mode, const Args& a) {
  auto screen = sizeValue("--screen", a.get("--screen", "1280x800"));
  auto monitors = intValue("--monitors", a.get("--monitors", "1"), 1, 16);
  auto fps = intValue("--fps", a.get("--fps", "0"), 0, 1000);
  auto quality = intValue("--quality", a.get("--quality", "0"), 0, 100);
  for (const auto* r : {&monitors, &fps, &quality}) {
    if (!*r) return usageError(mode, r->error().text());
  }
  if (!screen) return usageError(mode, screen.error().text());
  const std::string pattern = a.get("--pattern", "still");
  const std::string accept = a.get("--accept", "yes");
  if (pattern != "still" && pattern != "moving")
    return usageError(mode, "--pattern: still or moving");
  if (accept != "yes" && accept != "no") return usageError(mode, "--accept: yes or no");

  Host host;
  host.Name = a.get("--name", "qvremote host");
  auto ui = std::make_shared<cliUI>(accept == "yes");
  host.UI = ui;
  host.Inj = std::make_shared<cliInjector>();
  host.FPS = *fps;
  host.Quality = *quality;
  const auto [w, h] = *screen;
  const bool moving = pattern == "moving";
  const int count = *monitors;
  host.NewCap = [=]() -> base::Result<std::unique_ptr<Capturer>> {
    if (count > 1)
      return std::unique_ptr<Capturer>(std::make_unique<SyntheticMonitors>(w, h, moving, count));
    return std::unique_ptr<Capturer>(std::make_unique<SyntheticScreen>(w, h, moving));
  };
  std::shared_ptr<cliClipboard> clip;
  if (a.has("--clip")) {
    clip = std::make_shared<cliClipboard>();
    host.Clip = clip;
  }
  if (a.has("--files")) {
    auto sink = std::make_shared<DirSink>();
    sink->Dir = a.get("--files");
    sink->OnDone = [](std::string_view, std::string_view path,
                      const std::optional<base::Error>& err) {
      emit("file", {{"path", std::string(path)}, {"error", err ? err->text() : ""}});
    };
    host.Files = sink;
  }

  auto l = base::listenTCP(a.get("--listen", "127.0.0.1:0"));
  if (!l) {
    emit("error", {{"error", l.error().text()}});
    return 1;
  }
  emit("listening", {{"addr", (*l)->addr()}});
  std::thread serving([&] {
    base::Error e = host.Serve(**l);
    if (!e.is(base::errClosed)) emit("error", {{"error", e.text()}});
  });
  if (clip) {
    // Blocks on standard input for the life of the process.
    std::thread([clip] {
      for (std::string line; std::getline(std::cin, line);) clip->set(line);
    }).detach();
  }

  const bool once = a.has("--once");
  while (!interrupted && !(once && ui->asked && !host.Busy())) std::this_thread::sleep_for(50ms);
  (*l)->close();
  serving.join();
  host.Stop();
  return 0;
}

}  // namespace

Mode hostMode() {
  Mode m{"host",
         "",
         0,
         {
             {"--listen", "ADDR", false, "where to listen (default 127.0.0.1:0)"},
             {"--name", "NAME", false, "the host user's display name"},
             {"--screen", "WxH", false, "size of one monitor (default 1280x800)"},
             {"--pattern", "still|moving", false, "the picture (default still)"},
             {"--monitors", "N", false, "monitors side by side; above 1 offers a choice"},
             {"--accept", "yes|no", false, "the answer to every request (default yes)"},
             {"--files", "DIR", false, "save received files in DIR (else no file transfer)"},
             {"--clip", "", false, "a clipboard: lines on standard input become its text"},
             {"--fps", "N", false, "pictures a second (default 20)"},
             {"--quality", "Q", false, "JPEG quality 1 to 100 (default 70)"},
             {"--once", "", false, "exit when the first request is over"},
         },
         "Serves a synthetic screen until interrupted.",
         nullptr};
  m.run = [m](const Args& a) { return run(m, a); };
  return m;
}

}  // namespace qvremote
