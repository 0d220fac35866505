// Shows which version the local service serves and asks it for a sync.
"use strict";

async function showHealth() {
  const res = await fetch("/__health");
  const doc = await res.json();
  document.getElementById("health").textContent =
    `version ${doc.version || "(live)"} from ${doc.cache_dir}, upstream ${doc.upstream}`;
}

async function sync(force) {
  const answer = document.getElementById("answer");
  answer.textContent = "…";
  try {
    const res = await fetch(force ? "/__sync?force=1" : "/__sync", {
      method: "POST",
      headers: { "X-QuillFen-Shim": "1" },
    });
    answer.textContent = `HTTP ${res.status}\n` + JSON.stringify(await res.json(), null, 2);
  } catch (err) {
    answer.textContent = String(err);
  }
  showHealth();
}

document.getElementById("sync").addEventListener("click", () => sync(false));
document.getElementById("force").addEventListener("click", () => sync(true));
showHealth();
