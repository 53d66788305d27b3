import { createRoot } from "react-dom/client";

import "@/style.css";
import { installGlobalErrorHandlers } from "@/lib";

import { installDevAids } from "./devAids";
import { attachConsole } from "./logBridge";
import { Root } from "./Root";

installDevAids();
installGlobalErrorHandlers();
attachConsole().catch((e) => console.error("Failed to attach the console to the native log:", e));

// The window opens the page as /index.html; the interface's home is "/".
if (window.location.pathname === "/index.html") window.history.replaceState(window.history.state, "", "/");

createRoot(document.getElementById("root")!).render(<Root />);
