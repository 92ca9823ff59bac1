"use strict";
// Times page calls one after another, each sent when the previous reply has been parsed, and reports the
// times in microseconds through the `report` command. The page's clock is coarse (a millisecond or so), so
// each sample is the mean of a batch of calls.
const T = window.__TRACKER__;
const params = new URLSearchParams(window.location.search);

const batch = 20;

async function time(command, samples) {
  const times = [];
  for (let i = 0; i < samples; i++) {
    const start = performance.now();
    for (let k = 0; k < batch; k++) await T.invoke(command);
    times.push(Math.round(((performance.now() - start) * 1000) / batch));
  }
  return times;
}

(async () => {
  const rounds = 50;
  await time("status", 5);  // warm-up
  const result = {};
  // Alternated in blocks, so a busy moment of the machine falls on both.
  for (let block = 0; block < 5; block++) {
    for (const command of ["bench-null", "status"]) {
      result[command] = (result[command] || []).concat(await time(command, rounds / 5));
    }
  }
  await T.invoke("report", { text: JSON.stringify(result) });
})();
