// Something small to play with while the first words of a note are awaited: one of six drawings,
// chosen at random each time it is shown. Each advances at most 33 ms per frame and stops when
// it goes.

import { useEffect, useRef, useState } from 'react';

const SAGE = '#7c9082';
const SAGE_LIGHT = '#a8bba0';
const SAND = '#d8c8a8';
const BROWN = '#8b6b4a';
const TONES = [SAGE, SAND, BROWN, SAGE_LIGHT, '#b89b72', '#5e7064', '#c9b48a', '#9aa88f'];
const MAX_STEP = 0.033;

interface Pointer {
  x: number;
  y: number;
  down: boolean;
  inside: boolean;
}

interface Toy {
  width: number;
  height: number;
  /** Draws one frame `dt` seconds after the last. */
  frame(ctx: CanvasRenderingContext2D, dt: number, pointer: Pointer): void;
  down?(pointer: Pointer): void;
  move?(pointer: Pointer, dx: number): void;
  up?(): void;
  enter?(pointer: Pointer): void;
  leave?(): void;
  doubleClick?(): void;
}

const smoothstep = (t: number) => t * t * (3 - 2 * t);

function cradle(): Toy {
  const n = 5;
  const radius = 9;
  const gap = 18;
  const length = 56;
  const width = 222;
  const height = 102;
  const top = 12;
  const x0 = width / 2 - ((n - 1) * gap) / 2;
  const angle = new Array<number>(n).fill(0);
  const speed = new Array<number>(n).fill(0);
  let held: { index: number; startX: number } | null = null;
  const bob = (i: number) => ({ x: x0 + i * gap + Math.sin(angle[i]) * length, y: top + Math.cos(angle[i]) * length });
  return {
    width,
    height,
    frame(ctx, dt) {
      if (!held) {
        const sub = dt / 10;
        for (let s = 0; s < 10; s += 1) {
          for (let i = 0; i < n; i += 1) {
            speed[i] += -(1800 / length) * Math.sin(angle[i]) * sub;
            speed[i] *= Math.pow(1 - 0.08, sub);
            angle[i] += speed[i] * sub;
          }
          for (let pass = 0; pass < 4; pass += 1) {
            for (let i = 0; i < n - 1; i += 1) {
              const a = bob(i);
              const b = bob(i + 1);
              if (b.x - a.x < radius * 2 && speed[i] > speed[i + 1]) {
                const v = speed[i];
                speed[i] = speed[i + 1] * 0.995;
                speed[i + 1] = v * 0.995;
              }
            }
          }
        }
      }
      ctx.clearRect(0, 0, width, height);
      ctx.strokeStyle = BROWN;
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(x0 - gap, top);
      ctx.lineTo(x0 + n * gap, top);
      ctx.stroke();
      for (let i = 0; i < n; i += 1) {
        const p = bob(i);
        ctx.strokeStyle = SAND;
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(x0 + i * gap, top);
        ctx.lineTo(p.x, p.y);
        ctx.stroke();
        ctx.fillStyle = SAGE;
        ctx.beginPath();
        ctx.arc(p.x, p.y, radius, 0, Math.PI * 2);
        ctx.fill();
      }
    },
    down(pointer) {
      for (let i = 0; i < n; i += 1) {
        const p = bob(i);
        if (Math.hypot(p.x - pointer.x, p.y - pointer.y) <= 15) {
          held = { index: i, startX: pointer.x };
          speed.fill(0);
          return;
        }
      }
    },
    move(pointer) {
      if (!held) return;
      const lift = Math.max(-1.047, Math.min(1.047, (pointer.x - held.startX) / length));
      for (let i = 0; i < n; i += 1) {
        const beyond = lift < 0 ? i <= held.index : i >= held.index;
        angle[i] = beyond ? lift : 0;
      }
    },
    up() {
      held = null;
    },
  };
}

// The threads stay for the next time this toy is shown.
const keptThreads: [number, number][] = [];

function threads(): Toy {
  const width = 360;
  const height = 320;
  const pins = Array.from({ length: 24 }, (_, i) => {
    const a = -Math.PI / 2 + (i / 24) * Math.PI * 2;
    return { x: width / 2 + Math.cos(a) * 140, y: height / 2 + Math.sin(a) * 140 };
  });
  let from: number | null = null;
  const near = (pointer: Pointer) => pins.findIndex((p) => Math.hypot(p.x - pointer.x, p.y - pointer.y) <= 12);
  return {
    width,
    height,
    frame(ctx, _dt, pointer) {
      ctx.clearRect(0, 0, width, height);
      ctx.globalAlpha = 0.7;
      keptThreads.forEach(([a, b], i) => {
        ctx.strokeStyle = TONES[i % 8];
        ctx.beginPath();
        ctx.moveTo(pins[a].x, pins[a].y);
        ctx.lineTo(pins[b].x, pins[b].y);
        ctx.stroke();
      });
      ctx.globalAlpha = 1;
      if (from !== null) {
        ctx.setLineDash([4, 4]);
        ctx.strokeStyle = BROWN;
        ctx.beginPath();
        ctx.moveTo(pins[from].x, pins[from].y);
        ctx.lineTo(pointer.x, pointer.y);
        ctx.stroke();
        ctx.setLineDash([]);
      }
      ctx.fillStyle = BROWN;
      for (const p of pins) {
        ctx.beginPath();
        ctx.arc(p.x, p.y, 3, 0, Math.PI * 2);
        ctx.fill();
      }
    },
    down(pointer) {
      const pin = near(pointer);
      from = pin >= 0 ? pin : null;
    },
    up() {
      from = null;
    },
    move(pointer) {
      if (from === null || !pointer.down) return;
      const pin = near(pointer);
      if (pin < 0 || pin === from) return;
      const joined = keptThreads.some(([a, b]) => (a === from && b === pin) || (a === pin && b === from));
      if (!joined) keptThreads.push([from, pin]);
      from = pin;
    },
    doubleClick() {
      keptThreads.length = 0;
    },
  };
}

function ripples(): Toy {
  const width = 320;
  const height = 220;
  const list: { x: number; y: number; age: number; colour: string }[] = [];
  let count = 0;
  let last: { x: number; y: number } | null = null;
  const add = (x: number, y: number) => {
    list.push({ x, y, age: 0, colour: TONES[count++ % 6] });
    if (list.length > 60) list.shift();
    last = { x, y };
  };
  return {
    width,
    height,
    frame(ctx, dt) {
      ctx.clearRect(0, 0, width, height);
      ctx.globalCompositeOperation = 'lighter';
      for (const ripple of list) {
        ripple.age += dt;
        for (let ring = 0; ring < 8; ring += 1) {
          const age = ripple.age - ring * 0.12;
          if (age <= 0) continue;
          const fade = Math.max(0, 1 - age / 5);
          ctx.globalAlpha = fade * 0.6;
          ctx.strokeStyle = ripple.colour;
          ctx.beginPath();
          ctx.arc(ripple.x, ripple.y, age * 50, 0, Math.PI * 2);
          ctx.stroke();
        }
      }
      ctx.globalAlpha = 1;
      ctx.globalCompositeOperation = 'source-over';
      while (list.length > 0 && list[0].age > 6) list.shift();
    },
    enter: (p) => add(p.x, p.y),
    down: (p) => add(p.x, p.y),
    move(p) {
      if (p.down && last && Math.hypot(p.x - last.x, p.y - last.y) >= 30) add(p.x, p.y);
    },
  };
}

function breathe(): Toy {
  const width = 200;
  const height = 200;
  let t = 0;
  return {
    width,
    height,
    frame(ctx, dt) {
      t = (t + dt) % 12;
      let r: number;
      if (t < 4) r = 28 + 32 * smoothstep(t / 4);
      else if (t < 5) r = 60;
      else if (t < 11) r = 60 - 32 * smoothstep((t - 5) / 6);
      else r = 28;
      ctx.clearRect(0, 0, width, height);
      ctx.fillStyle = SAGE_LIGHT;
      ctx.beginPath();
      ctx.arc(width / 2, height / 2 - 10, r, 0, Math.PI * 2);
      ctx.fill();
      ctx.fillStyle = BROWN;
      ctx.font = '13px Inter Variable, sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText('breathe', width / 2, height - 12);
    },
  };
}

function trail(): Toy {
  const width = 320;
  const height = 220;
  const points: { x: number; y: number }[] = [];
  let hue = 0;
  return {
    width,
    height,
    frame(ctx, dt) {
      ctx.fillStyle = 'rgba(250, 248, 245, 0.012)';
      ctx.fillRect(0, 0, width, height);
      hue = (hue + dt * 0.5) % 8;
      if (points.length < 2) return;
      ctx.strokeStyle = TONES[Math.floor(hue)];
      ctx.lineWidth = 3;
      ctx.shadowColor = ctx.strokeStyle;
      ctx.shadowBlur = 9;
      ctx.beginPath();
      ctx.moveTo(points[0].x, points[0].y);
      for (const p of points) ctx.lineTo(p.x, p.y);
      ctx.stroke();
      ctx.shadowBlur = 0;
    },
    move(p) {
      points.push({ x: p.x, y: p.y });
      if (points.length > 80) points.shift();
    },
    leave() {
      points.length = 0;
    },
  };
}

function spiral(): Toy {
  const width = 300;
  const height = 300;
  const dots: { x: number; y: number; alpha: number }[] = [];
  const maxR = Math.min(width, height) / 2 - 4;
  for (let s = 0; ; s += 1.5) {
    // Arc length along an Archimedean spiral of six turns, about 1.5 px between dots.
    const theta = Math.sqrt((2 * s * Math.PI * 12) / maxR);
    if (theta > Math.PI * 12) break;
    const r = (theta / (Math.PI * 12)) * maxR;
    dots.push({ x: width / 2 + Math.cos(theta) * r, y: height / 2 + Math.sin(theta) * r, alpha: 1 });
  }
  return {
    width,
    height,
    frame(ctx, dt, pointer) {
      ctx.clearRect(0, 0, width, height);
      ctx.fillStyle = SAGE;
      for (const dot of dots) {
        const d = pointer.inside ? Math.hypot(dot.x - pointer.x, dot.y - pointer.y) : Infinity;
        if (d < 3) dot.alpha = 0;
        else if (d < 14) dot.alpha = Math.min(dot.alpha, d / 14);
        else dot.alpha = Math.min(1, dot.alpha + 0.05 * dt);
        if (dot.alpha <= 0) continue;
        ctx.globalAlpha = dot.alpha;
        ctx.beginPath();
        ctx.arc(dot.x, dot.y, 1.2, 0, Math.PI * 2);
        ctx.fill();
      }
      ctx.globalAlpha = 1;
    },
  };
}

export const TOYS = { cradle, threads, ripples, breathe, trail, spiral };
export type ToyName = keyof typeof TOYS;
const NAMES = Object.keys(TOYS) as ToyName[];

export function GenerationToy({ choose = Math.random }: { choose?: () => number }) {
  const [name] = useState<ToyName>(() => NAMES[Math.min(NAMES.length - 1, Math.floor(choose() * NAMES.length))]);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [toy] = useState<Toy>(() => TOYS[name]());

  useEffect(() => {
    const element = canvas.current;
    const ctx = element?.getContext?.('2d');
    if (!element || !ctx) return;
    const density = window.devicePixelRatio || 1;
    element.width = toy.width * density;
    element.height = toy.height * density;
    ctx.scale(density, density);
    const pointer: Pointer = { x: -1000, y: -1000, down: false, inside: false };
    const place = (event: PointerEvent) => {
      const box = element.getBoundingClientRect();
      const dx = event.clientX - box.left - pointer.x;
      pointer.x = event.clientX - box.left;
      pointer.y = event.clientY - box.top;
      return dx;
    };
    const handlers: [string, (event: Event) => void][] = [
      ['pointerdown', (e) => { place(e as PointerEvent); pointer.down = true; toy.down?.(pointer); }],
      ['pointermove', (e) => { const dx = place(e as PointerEvent); toy.move?.(pointer, dx); }],
      ['pointerup', () => { pointer.down = false; toy.up?.(); }],
      ['pointerenter', (e) => { place(e as PointerEvent); pointer.inside = true; toy.enter?.(pointer); }],
      ['pointerleave', () => { pointer.inside = false; pointer.down = false; toy.up?.(); toy.leave?.(); }],
      ['dblclick', () => toy.doubleClick?.()],
    ];
    for (const [type, handler] of handlers) element.addEventListener(type, handler);
    let last = performance.now();
    let frame = requestAnimationFrame(function draw(at) {
      const dt = Math.min(MAX_STEP, Math.max(0, (at - last) / 1000));
      last = at;
      toy.frame(ctx, dt, pointer);
      frame = requestAnimationFrame(draw);
    });
    return () => {
      cancelAnimationFrame(frame);
      for (const [type, handler] of handlers) element.removeEventListener(type, handler);
    };
  }, [toy]);

  return (
    <div className="generation-toy" data-toy={name}>
      <canvas ref={canvas} style={{ width: toy.width, height: toy.height }} aria-hidden="true" />
    </div>
  );
}
