// Page entry: mounts the share window.
const root = document.getElementById("root");
if (root) root.textContent = "";
