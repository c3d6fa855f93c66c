// The entry of chart.js: uPlot, handed to the page through one global (see chart_loader.ts). The
// language fix is imported first, so that it runs before uPlot reads the language.
import "./chart_language";
import uPlot from "uplot";
import { CHART_GLOBAL } from "./chart_loader";

(globalThis as Record<string, unknown>)[CHART_GLOBAL] = uPlot;
