// One time chart: series over x in seconds since the epoch, `null` for a break, drawn by uPlot
// (loaded with the first chart). It follows its box's width, takes its colours from the page's
// CSS variables, formats its own axes (24-hour local time; the caller's unit for values, with
// the axis as wide as its longest label) and destroys its chart when it goes. Under WebDriver it
// lists what it drew in `window.__klvTest.charts`, since a canvas cannot be read from the page.
import { useEffect, useRef, useState } from "preact/hooks";
import type uPlot from "uplot";
import { axisWidth, timeLabel } from "./chart_format";
import { loadChart, type ChartLibrary } from "./chart_loader";

export interface ChartSeries {
  label: string;
  values: readonly (number | null)[];
}

export interface TimeChartProps {
  id: string;
  title: string;
  x: readonly number[];
  series: readonly ChartSeries[];
  unit: (v: number | null | undefined) => string;
  height?: number;
  // The x range shown, in seconds; the data's own range when absent.
  range?: { from: number; to: number };
}

// What a chart drew, for the window tests.
export interface DrawnChart {
  title: string;
  points: number;
  breaks: number;
  xMin: number | null;
  xMax: number | null;
}

const drawn = new Map<string, DrawnChart>();
function expose(id: string, chart: DrawnChart | null): void {
  if (typeof navigator === "undefined" || !navigator.webdriver) return;
  if (chart) drawn.set(id, chart);
  else drawn.delete(id);
  const w = window as unknown as { __klvTest?: Record<string, unknown> };
  (w.__klvTest ??= {}).charts = Object.fromEntries(drawn);
}

function cssColor(name: string, fallback: string): string {
  if (typeof getComputedStyle === "undefined") return fallback;
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

const PALETTE = ["--accent", "--ok", "--warn", "--bad"];

// The number of breaks: a null value after a value.
export function countBreaks(values: readonly (number | null)[]): number {
  let n = 0;
  for (let i = 1; i < values.length; i++) if (values[i] === null && values[i - 1] !== null) n++;
  return n;
}

function options(library: ChartLibrary, props: TimeChartProps, width: number): uPlot.Options {
  const text = cssColor("--text", "#e6ebf2");
  const grid = cssColor("--line", "#313c4e");
  const spanSecs = props.x.length > 1 ? (props.x[props.x.length - 1] ?? 0) - (props.x[0] ?? 0) : 0;
  const withDay = (props.range ? props.range.to - props.range.from : spanSecs) > 86400;
  void library;
  return {
    width,
    height: props.height ?? 160,
    legend: { show: true, live: true },
    cursor: { drag: { x: true, y: false } },
    scales: { x: { time: true, ...(props.range ? { range: [props.range.from, props.range.to] as uPlot.Range.MinMax } : {}) } },
    series: [
      { value: (_u, v) => (v === null ? "–" : timeLabel(v, true)) },
      ...props.series.map((s, i) => ({
        label: s.label,
        stroke: cssColor(PALETTE[i % PALETTE.length]!, "#5aa9ff"),
        width: 1.5,
        spanGaps: false,
        value: (_u: uPlot, v: number | null) => props.unit(v),
      })),
    ],
    axes: [
      // A label's width apart at least, so that dated labels do not run into each other.
      { stroke: text, space: withDay ? 110 : 60, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, values: (_u, splits) => splits.map((s) => timeLabel(s, withDay)) },
      {
        stroke: text,
        grid: { stroke: grid, width: 1 },
        ticks: { stroke: grid },
        values: (_u, splits) => splits.map((s) => props.unit(s)),
        size: (_u, values) => axisWidth(values ?? []),
      },
    ],
  };
}

function data(props: TimeChartProps): uPlot.AlignedData {
  return [props.x as number[], ...props.series.map((s) => s.values as (number | null)[])];
}

function report(props: TimeChartProps): DrawnChart {
  const first = props.series[0]?.values ?? [];
  return {
    title: props.title,
    points: first.filter((v) => v !== null).length,
    breaks: countBreaks(first),
    xMin: props.x.length ? (props.x[0] ?? null) : null,
    xMax: props.x.length ? (props.x[props.x.length - 1] ?? null) : null,
  };
}

export function TimeChart(props: TimeChartProps) {
  const box = useRef<HTMLDivElement>(null);
  const chart = useRef<uPlot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(props);
  latest.current = props;

  // Made once the library is there; rebuilt when the range or the series' names change.
  const shape = `${props.range?.from ?? ""}-${props.range?.to ?? ""}-${props.series.map((s) => s.label).join("|")}`;
  useEffect(() => {
    let live = true;
    loadChart().then(
      (library) => {
        if (!live || !box.current) return;
        chart.current?.destroy();
        const width = Math.max(200, box.current.clientWidth);
        chart.current = new library(options(library, latest.current, width), data(latest.current), box.current);
        expose(latest.current.id, report(latest.current));
      },
      (e: unknown) => live && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      live = false;
    };
  }, [shape]);

  // New data into the chart it has.
  useEffect(() => {
    if (!chart.current) return;
    chart.current.setData(data(props), !props.range);
    expose(props.id, report(props));
  }, [props.x, props.series]);

  // Follows its box's width.
  useEffect(() => {
    if (!box.current || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const c = chart.current;
      const width = box.current?.clientWidth ?? 0;
      if (c && width > 0 && Math.abs(c.width - width) > 1) c.setSize({ width, height: c.height });
    });
    observer.observe(box.current);
    return () => observer.disconnect();
  }, []);

  useEffect(
    () => () => {
      chart.current?.destroy();
      chart.current = null;
      expose(props.id, null);
    },
    [],
  );

  return (
    <figure class="time-chart" id={props.id}>
      <figcaption>{props.title}</figcaption>
      {error ? <p class="error-line">{error}</p> : <div class="time-chart-box" ref={box} />}
    </figure>
  );
}
