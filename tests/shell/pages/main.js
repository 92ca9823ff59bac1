"use strict";
const T = window.__TRACKER__;
const report = (text) => T.invoke("report", { text: String(text) });
window.addEventListener("message", (m) => report("frame " + m.data));
document.body.classList.add("scripted");
document.getElementById("box").textContent = "scripted";
report("inline " + (window.inlineRan ? "ran" : "blocked"));
T.invoke("nope").catch((e) => report("nope " + typeof e + " " + e));
T.invoke("fail").catch((e) => report("fail " + typeof e + " " + e));
T.invoke("echo", { a: [1, "x"], b: null }).then((v) => report("echo " + JSON.stringify(v)));
T.invoke("slow").then((v) => report("slow " + v));
T.listen("ping", (e) => {
  report("ping " + JSON.stringify(e.payload));
  if (e.payload === "navigate") {
    window.location.href = "http://127.0.0.1:45678/elsewhere.html";
    setTimeout(() => report("after navigation " + window.location.href), 1500);
  }
}).then(() => report("listening"));
const rect = (id) => {
  const r = document.getElementById(id).getBoundingClientRect();
  return Math.round(r.left + r.width / 2) + "," + Math.round(r.top + r.height / 2);
};
report("links web " + rect("web") + " file " + rect("file"));
