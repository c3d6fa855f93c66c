// uPlot is bundled apart (chart.js, from chart_library.ts) and loaded when the first chart shows,
// so that the window's start does not read it.
import type uPlot from "uplot";

export type ChartLibrary = typeof uPlot;

// Where chart.js leaves the library.
export const CHART_GLOBAL = "__klvChart";
const SCRIPT = "chart.js";

export function chartLibrary(): ChartLibrary | null {
  return ((globalThis as Record<string, unknown>)[CHART_GLOBAL] as ChartLibrary | undefined) ?? null;
}

let loading: Promise<ChartLibrary> | null = null;

// Loads chart.js once; a failed load is tried again by the next call.
export function loadChart(): Promise<ChartLibrary> {
  const ready = chartLibrary();
  if (ready) return Promise.resolve(ready);
  if (!loading) {
    loading = new Promise<ChartLibrary>((resolve, reject) => {
      const script = document.createElement("script");
      script.src = SCRIPT;
      script.onload = () => {
        const library = chartLibrary();
        if (library) resolve(library);
        else reject(new Error("the chart library did not start"));
      };
      script.onerror = () => {
        script.remove();
        reject(new Error("the chart library could not be loaded"));
      };
      document.head.appendChild(script);
    });
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}
