import { createRoot } from "react-dom/client";
import { ComposeWindow } from "./compose/ComposeWindow";
import { chooseRootView, markDocumentRoot } from "./lib/platform";
import { MainWindow } from "./main-window/MainWindow";
import { SettingsWindow } from "./settings/SettingsWindow";
import "./styles/theme.css";

markDocumentRoot();

// The route is read once: a later change of the hash does not switch the view.
const view = chooseRootView(window.location.hash);
const root = createRoot(document.getElementById("root")!);
root.render(view === "compose" ? <ComposeWindow /> : view === "settings" ? <SettingsWindow /> : <MainWindow />);
