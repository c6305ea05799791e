#include "ui/page.h"

namespace crv::ui {

// Until the full control page is built, the page says plainly what the agent offers: its state
// and its log through the JSON API, and linking through the service's link page.
const std::string& Page() {
  static const std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Corvane Livery Agent</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2rem; max-width: 48rem; color: #222; }
pre { background: #f4f4f4; padding: 1rem; overflow: auto; }
</style>
</head>
<body>
<h1>Corvane Livery Agent</h1>
<p>The agent is running. Its full control page is not part of this version yet; this page
shows its current status and recent log.</p>
<h2>Status</h2>
<pre id="status">loading...</pre>
<h2>Log</h2>
<pre id="log">loading...</pre>
<script>
async function refresh() {
  try {
    const s = await fetch('/api/status', {cache: 'no-store'});
    document.getElementById('status').textContent = JSON.stringify(await s.json(), null, 2);
    const l = await fetch('/api/log', {cache: 'no-store'});
    document.getElementById('log').textContent = (await l.json()).join('\n');
  } catch (e) {
    document.getElementById('status').textContent = 'The agent is not answering.';
  }
}
refresh();
setInterval(refresh, 4000);
</script>
</body>
</html>
)";
  return page;
}

}  // namespace crv::ui
