/*
 * Builds the agent on first use, in dependency order: environment and folders on disk first, then
 * the settings, then each object from those already stored in the fixture.
 */
#include "agent_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"

namespace crv::fuzz {

AgentFixture& AgentFixture::Get() {
  static AgentFixture* fixture = [] {
    auto* f = new AgentFixture;
    f->files.keep_appends = false;  // the log
    const std::string scratch = ScratchDir();
    const std::string skin = scratch + "/Saved Games/DCS/Liveries/F-16C_50/My Skin";
    std::filesystem::create_directories(skin);
    std::ofstream(skin + "/description.lua") << "-- skin";
    // Set before the first config::Dir() call, so that a folder looked up from the environment
    // lies in scratch.
    setenv("CRV_AGENT_DIR", (scratch + "/agent").c_str(), 1);
    setenv("CRV_SAVED_GAMES", (scratch + "/Saved Games").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);

    f->files.files[config::Dir() + "/config.json"] =
        R"({"server_url": "http://127.0.0.1:9", "ui_port": 48600})";
    auto cfg = config::Config::Load(config::Dir(), f->files);
    Check(cfg.has_value(), "the fixture's settings load");
    f->cfg = std::move(*cfg);
    f->log = sync::Log::NewLog(config::Dir(), f->files);
    auto st = state::State::Load(config::Dir(), f->files);
    Check(st.has_value(), "the fixture's state loads");
    f->st = std::move(*st);
    // The callback holds a bare pointer and reads the token when called, so cfg must outlive the
    // client.
    f->client = api::Client::New(f->cfg->ServerURL, [c = f->cfg.get()] { return c->Token(); }, "0.1.11",
                                 f->files);
    // Real disk here, unlike the parts above, because the skin folder was made there.
    f->engine = sync::Engine::New(*f->cfg, *f->st, *f->client, platform::RealFileSystem(), *f->log, "0.1.11",
                                config::Dir());
    f->server = std::make_unique<ui::Server>(*f->engine, "0.1.11", [] {});
    f->handler = f->server->Handler();
    f->host = "127.0.0.1:" + std::to_string(f->cfg->UIPort);
    return f;
  }();
  // Never deleted, so no destructor runs at exit.
  return *fixture;
}

}  // namespace crv::fuzz
