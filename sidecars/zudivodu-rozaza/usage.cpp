/*
 * Holds the help text that the commands print with a usage error.
 */
#include "zudivodu-rozaza/commands.h"

namespace lanterna::router_program {

// The text repeats the defaults run_serve uses, port 3005 and the environment variables it reads,
// so a change to either belongs in both places.
std::string usage() {
    return R"(usage:
  zudivodu-rozaza serve WORKSPACE [--opencode-url URL]
        Bridges the opencode engine at URL to Feishu, DingTalk and WeChat. HTTP API on 127.0.0.1 at
        $OPENCODE_ROUTER_HEALTH_PORT (else the healthPort setting, else 3005); engine credentials from
        $OPENCODE_SERVER_USERNAME / $OPENCODE_SERVER_PASSWORD.
  zudivodu-rozaza status [--json]
        Prints the configuration: file, health port, engine, identities (secrets masked).
  zudivodu-rozaza config set KEY VALUE
        Changes one setting (an empty VALUE removes it). Keys: healthPort, opencode.url, opencode.directory,
        feishu.baseUrl, dingtalk.baseUrl, wechat.baseUrl, engine.promptTimeoutMs.
  zudivodu-rozaza config path
        Prints where the configuration file is ($ZUDIVODU_ROZAZA_CONFIG overrides it).
  zudivodu-rozaza --version
)";
}

}  // namespace lanterna::router_program
